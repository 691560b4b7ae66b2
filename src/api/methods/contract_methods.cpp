// Page methods of contracts: list_contracts, get_contract, get_contracts_customers,
// pick_pdf_file, create_contract, import_received_contract, sign_contract,
// counter_sign_contract, delete_contract, send_contract, send_back_contract,
// complete_contract, verify_contract_integrity, open_contracts_folder.
#include "api/methods/contract_methods.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "api/page_answers.h"
#include "api/page_values.h"
#include "config/data_folders.h"
#include "services/contracts/contract_service.h"
#include "services/invoicing/party_records.h"
#include "services/signing/signature_service.h"
#include "utils/os_utils.h"

namespace nubelia::api {

// Carries the page's contract calls to the contract service and shapes its results into answers.
// Ids pass through one converter, and PDF paths are checked against what the user picked before
// the service sees them. Signing, deleting and mailing share two runners that take the service
// method as a member pointer, then answer with the contract read afresh. The record built here
// joins the stored fields with flags computed from the contract's present state, so the page need
// not know the workflow rules.
Json contract_record(const Contract& contract) {
  Json record = contract.to_dict();
  record["status_display"] = contract.status_display();
  record["can_sign"] = contract.can_sign();
  record["can_counter_sign"] = contract.can_counter_sign();
  record["can_send"] = contract.can_send();
  record["can_complete"] = contract.can_complete();
  record["can_send_back"] = contract.can_send_back();
  record["is_incoming"] = contract.is_incoming();
  return record;
}

namespace {

using ContractStep = ContractResult (ContractService::*)(long long);
using ContractMail = ContractResult (ContractService::*)(long long, const std::optional<std::string>&,
                                                         const std::optional<std::string>&);

// A contract identifier: a number (its fraction dropped) or a text of decimal digits.
std::optional<long long> contract_id_of(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    // Truncation goes toward zero, so 7.9 gives 7 and -7.9 gives -7.
    const double number = std::trunc(value.get<double>());
    // NaN and infinity have no whole-number form. The bound lies just under 2^53
    // (9007199254740992), up to which a double holds whole numbers exactly, and it also keeps the
    // cast below within the range of long long.
    if (!std::isfinite(number) || std::fabs(number) > 9.0e15) return std::nullopt;
    return static_cast<long long>(number);
  }
  if (value.is_string()) {
    try {
      return page_int(value);
    } catch (const std::exception&) {
      // A text that cannot be read as a number becomes "no id", so the page gets invalid_id
      // instead of an exception.
      return std::nullopt;
    }
  }
  // Null, booleans, arrays and objects end here; true is not taken for the id 1.
  return std::nullopt;
}

// An identifier that is no whole number is the page's mistake: refused, like any other.
Json invalid_id(Json answer = Json{{"ok", false}}) {
  // The caller may pass a prepared answer, to which only the reason is added or changed.
  answer["reason"] = "invalid_id";
  return answer;
}

Json unavailable(Json extra = Json::object()) {
  Json answer = {{"ok", false}, {"reason", "service_unavailable"}};
  // The extra keys are written last and win over the two above, so callers must not pass "ok" or
  // "reason" unless they mean to replace them.
  for (auto it = extra.begin(); it != extra.end(); ++it) answer[it.key()] = it.value();
  return answer;
}

Json record_or_null(const std::optional<Contract>& contract) {
  return contract ? contract_record(*contract) : Json(nullptr);
}

// The answer after a workflow step: the service's message and, on success, the contract as
// it is stored now (null once deleted).
Json step_answer(const ContractContext& ctx, long long id, const ContractResult& result) {
  if (!result) return Json{{"ok", false}, {"message", result.message()}};
  // The contract is read again because the step may have changed its state and, with it, the flags
  // the page uses for its buttons.
  return Json{{"ok", true}, {"message", result.value()}, {"contract", record_or_null(ctx.contracts->get_contract(id))}};
}

Json run_state_change(const ContractContext& ctx, ContractStep step, const Json& raw_id) {
  if (!ctx.contracts) return unavailable();
  const auto id = contract_id_of(raw_id);
  if (!id) return invalid_id();
  // The step runs while the arguments are evaluated, so step_answer reads the contract after the
  // change. The shared pointer is dereferenced first because a member pointer is applied here to
  // the object itself.
  return step_answer(ctx, *id, ((*ctx.contracts).*step)(*id));
}

std::optional<std::string> mail_text(const Json& value) {
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  // An empty text is the same as none: a mail field left blank and one not sent both reach the
  // service as nullopt.
  if (text.empty()) return std::nullopt;
  return text;
}

Json run_mail(const ContractContext& ctx, ContractMail step, const Args& a) {
  if (!ctx.contracts) return unavailable();
  const auto id = contract_id_of(a[0]);
  if (!id) return invalid_id();
  // This check has to come before mail_text, which turns a value that is not text into nullopt: a
  // subject of 5 would otherwise be dropped silently and the mail sent without it.
  if (!a[1].is_null() && !a[1].is_string()) throw InvalidValueError("email_subject must be a text");
  if (!a[2].is_null() && !a[2].is_string()) throw InvalidValueError("email_body must be a text");
  return step_answer(ctx, *id, ((*ctx.contracts).*step)(*id, mail_text(a[1]), mail_text(a[2])));
}

std::string text_argument(const Json& value, const char* name) {
  // Null counts as an empty text, while any other type is refused with the argument's name in the
  // message, so the page's mistake can be located.
  if (value.is_null()) return {};
  if (!value.is_string()) throw InvalidValueError(std::string(name) + " must be a text");
  return value.get<std::string>();
}

// A contract PDF is read only when the user chose it in the open dialog (or put it in the
// import folder): the page cannot have any readable file copied into the contracts folder.
// An empty path goes on to the service, which answers that no PDF was found.
std::optional<Json> unpicked_pdf(const ContractContext& ctx, const std::string& path) {
  // The result is the refusal to send back; nullopt means that the caller may go on.
  if (path.empty() ||
      page_import_allowed(ctx.bridge.folders(), ctx.database_path, nullptr, ctx.bridge.open_dialog_answers(), path)) {
    return std::nullopt;
  }
  return Json{
      {"ok", false}, {"reason", "file_not_picked"}, {"message", "The PDF was not chosen in the open dialog: " + path}};
}

Json new_contract_answer(const ContractCreated& created) {
  if (!created) return Json{{"ok", false}, {"message", created.message()}};
  // The contract comes from the creation result itself, so no second read is needed here.
  return Json{{"ok", true}, {"message", created->message}, {"contract", contract_record(created->contract)}};
}

Json list_contracts(const ContractContext& ctx) {
  if (!ctx.contracts) return unavailable({{"rows", Json::array()}});
  std::vector<Json> records;
  for (const Contract& contract : ctx.contracts->get_all_contracts()) records.push_back(contract_record(contract));
  // Sorts in descending text order, which is newest first for dates written year first:
  // "2025-02-01" comes before "2025-01-31". Being stable, it keeps the service's order for equal
  // dates.
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    const auto created = [](const Json& r) {
      // The lookup is on a const object, where a missing key is not inserted, so the contract's
      // dictionary form must contain "created_at", if only as null. A value that is not text
      // counts as empty and sorts last.
      const Json& v = r["created_at"];
      return v.is_string() ? v.get<std::string>() : std::string();
    };
    return created(a) > created(b);
  });
  return Json{{"ok", true}, {"rows", Json(records)}};
}

Json get_contracts_customers(const ContractContext& ctx) {
  Json rows = Json::array();
  for (const Customer& customer : ctx.parties->customers()) {
    // A customer without a name is skipped, since the list would have nothing to show for it. The
    // list comes from the party records and needs no contract service.
    if (customer.name.empty()) continue;
    rows.push_back(Json{{"name", customer.name}, {"email", customer.email}});
  }
  return Json{{"ok", true}, {"rows", rows}};
}

Json verify_contract_integrity(const ContractContext& ctx, const Json& raw_id) {
  // Merged into the refusals below, so the page finds "intact" as false and an empty signature
  // list whenever the check could not run.
  const Json empty = {{"intact", false}, {"signatures", Json::array()}};
  if (!ctx.contracts) return unavailable(empty);
  const auto id = contract_id_of(raw_id);
  if (!id) {
    Json answer = invalid_id();
    answer.update(empty);
    return answer;
  }
  const auto contract = ctx.contracts->get_contract(*id);
  Json refused = {{"ok", false}, {"reason", "not_found"}};
  refused.update(empty);
  if (!contract) return refused;
  std::string path;
  // The most advanced document is checked: final, then signed, then the original. The first path
  // that is set decides, and there is no falling back: if the signed file is gone from disk the
  // answer is pdf_missing, even when the original is still there.
  for (const auto* candidate : {&contract->final_pdf_path, &contract->signed_pdf_path, &contract->pdf_path}) {
    if (candidate->has_value() && !(*candidate)->empty()) {
      path = **candidate;
      break;
    }
  }
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) {
    refused["reason"] = "pdf_missing";
    return refused;
  }
  const Json verdict = ctx.contracts->signature().verify_integrity(path);
  // A verdict without this key counts as not intact. In the answer below, "ok" only says that the
  // check ran; "intact" holds its result.
  const Json intact = verdict.value("intact", Json(false));
  return Json{{"ok", true},
              {"intact", intact.is_boolean() ? intact.get<bool>() : page_truthy(intact)},
              {"signatures", verdict.value("signatures", Json::array())},
              {"error", verdict.value("error", Json(nullptr))}};
}

}  // namespace

// The handlers keep copies of the context, and with them the services; the bridge is held by
// reference and must outlive the registry.
void register_contract_methods(MethodRegistry& r, const ContractContext& ctx) {
  const Json none = Json::object();
  const Json no_rows = {{"rows", Json::array()}};
  r.add("list_contracts", {}, no_rows, [ctx](const Args&) { return list_contracts(ctx); });
  r.add("get_contract", {loose("contract_id")}, none, [ctx](const Args& a) {
    if (!ctx.contracts) return unavailable();
    const auto id = contract_id_of(a[0]);
    if (!id) return invalid_id();
    const auto contract = ctx.contracts->get_contract(*id);
    return contract ? Json{{"ok", true}, {"contract", contract_record(*contract)}} : refusal("not_found");
  });
  r.add("get_contracts_customers", {}, no_rows, [ctx](const Args&) { return get_contracts_customers(ctx); });
  // The title is accepted for the page's sake; the dialog keeps the platform's own.
  r.add("pick_pdf_file", {loose("dialog_title", "")}, none,
        [ctx](const Args&) { return pick_one_file(ctx.bridge, {"PDF files (*.pdf)"}); });
  r.add("create_contract", {loose("title"), loose("counterparty_name"), loose("counterparty_email"), loose("pdf_path")},
        none, [ctx](const Args& a) {
          if (!ctx.contracts) return unavailable();
          const std::string pdf = text_argument(a[3], "pdf_path");
          // The path is checked before the service is called, so a file that was not picked is
          // neither read nor copied.
          if (auto refused = unpicked_pdf(ctx, pdf)) return *refused;
          return new_contract_answer(ctx.contracts->create_contract(text_argument(a[0], "title"),
                                                                    text_argument(a[1], "counterparty_name"),
                                                                    text_argument(a[2], "counterparty_email"), pdf));
        });
  // Takes the same four arguments in the same order as create_contract and differs only in the
  // service method, which is how a received contract is told from one's own.
  r.add("import_received_contract",
        {loose("title"), loose("counterparty_name"), loose("counterparty_email"), loose("pdf_path")}, none,
        [ctx](const Args& a) {
          if (!ctx.contracts) return unavailable();
          const std::string pdf = text_argument(a[3], "pdf_path");
          if (auto refused = unpicked_pdf(ctx, pdf)) return *refused;
          return new_contract_answer(ctx.contracts->import_received_contract(
              text_argument(a[0], "title"), text_argument(a[1], "counterparty_name"),
              text_argument(a[2], "counterparty_email"), pdf));
        });
  r.add("sign_contract", {loose("contract_id")}, none,
        [ctx](const Args& a) { return run_state_change(ctx, &ContractService::sign_contract, a[0]); });
  r.add("counter_sign_contract", {loose("contract_id")}, none,
        [ctx](const Args& a) { return run_state_change(ctx, &ContractService::counter_sign_contract, a[0]); });
  r.add("delete_contract", {loose("contract_id")}, none,
        [ctx](const Args& a) { return run_state_change(ctx, &ContractService::delete_contract, a[0]); });
  // The whole argument list is handed on: run_mail expects the id, subject and body at positions
  // 0, 1 and 2.
  r.add("send_contract", {loose("contract_id"), loose("email_subject", ""), loose("email_body", "")}, none,
        [ctx](const Args& a) { return run_mail(ctx, &ContractService::send_contract, a); });
  r.add("send_back_contract", {loose("contract_id"), loose("email_subject", ""), loose("email_body", "")}, none,
        [ctx](const Args& a) { return run_mail(ctx, &ContractService::send_back_contract, a); });
  r.add("complete_contract", {loose("contract_id"), loose("pdf_path")}, none, [ctx](const Args& a) {
    if (!ctx.contracts) return unavailable();
    const auto id = contract_id_of(a[0]);
    if (!id) return invalid_id();
    // The completed PDF goes through the same check as a new contract's. An empty path passes it
    // and is left for mark_completed to judge.
    const std::string pdf = text_argument(a[1], "pdf_path");
    if (auto refused = unpicked_pdf(ctx, pdf)) return *refused;
    return step_answer(ctx, *id, ctx.contracts->mark_completed(*id, pdf));
  });
  r.add("verify_contract_integrity", {loose("contract_id")}, Json{{"intact", false}, {"signatures", Json::array()}},
        [ctx](const Args& a) { return verify_contract_integrity(ctx, a[0]); });
  r.add("open_contracts_folder", {}, none, [ctx](const Args&) {
    // Needs only the bridge, so the folder opens even when the contract service could not be
    // built.
    const std::string folder = ctx.bridge.folders().data("contracts");
    return Json{{"ok", open_folder(*ctx.bridge.opener(), folder)}, {"path", folder}};
  });
}

}  // namespace nubelia::api
