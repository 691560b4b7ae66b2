// Page methods of budgets (quotes): list_budgets, get_budget, get_budget_series,
// get_next_budget_number, save_budget; open_budget_pdf, open_budgets_folder,
// convert_budget_to_invoice, precheck_budget_aeat, precheck_invoice_cert, send_budget_email,
// sign_budget_pdf, generate_budget_pdf, mark_budget_approved, delete_budget.
#include "api/methods/budget_methods.h"

#include <filesystem>

#include "api/app_api.h"
#include "api/page_answers.h"
#include "api/page_paths.h"
#include "api/page_values.h"
#include "api/serializers.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "config/tax_rates.h"
#include "models/budget_form_reader.h"
#include "models/value_readers.h"
#include "services/budgets/budget_book.h"
#include "services/budgets/budget_service.h"
#include "services/invoicing/issuer_profile_service.h"
#include "services/invoicing/record_rules.h"
#include "utils/formatters.h"
#include "utils/numbers.h"
#include "utils/os_utils.h"
#include "utils/text.h"
#include "utils/timezone.h"
#include "utils/validators.h"

namespace nubelia::api {
namespace fs = std::filesystem;

namespace {

// Answers the page's calls on budgets: each handler turns raw Json arguments into ids and texts,
// calls the budget service or the record book, and returns an object whose "ok" tells success from
// refusal. The service pointer may be empty, so handlers that need it test it first, while
// numbering and series use only the record book. Steps that change a stored budget read it again
// afterwards, so the page receives the row as it stands then. Issuer data and language are
// gathered at call time for the PDF and the conversion. The registration at the end ties method
// names and positional arguments to these handlers.
Json budget_or_null(const std::optional<Budget>& budget) { return budget ? budget_dict(*budget) : Json(nullptr); }

// ---- the budget form ------------------------------------------------------------------------

Json save_budget(const BudgetContext& ctx, const Json& raw) {
  // Saving runs in a fixed order: read the form, fill in a number, update if the form has an id,
  // otherwise create.
  if (!ctx.budgets) return refusal("service_unavailable");
  Outcome<BudgetForm, FormRefusal> read = read_budget_form(raw, madrid_today());
  if (!read) {
    // Only the first refused field is reported, so a refusal must name at least one. The two name
    // refusals also carry the reader's message, while the others answer with the reason code
    // alone.
    const std::string reason = read.code().fields.front();
    if (reason == "name_too_long" || reason == "name_control_character") {
      return Json{{"ok", false}, {"reason", reason}, {"message", read.message()}};
    }
    return refusal(reason.c_str());
  }
  // The budget below is a reference into this form, so the form has to stay alive until the budget
  // is moved into create_budget.
  BudgetForm form = std::move(read).value();
  Budget& budget = form.budget;
  // A number typed in the form is kept; only an empty one is replaced by the next of its series.
  // Both optionals are dereferenced without a test, so the form reader must have set number and
  // series, even if to an empty text.
  if (budget.budget_number->empty()) budget.budget_number = ctx.records->next_budget_number(*budget.series);
  // Last resort when the record book has no number to offer: the budget is never stored with an
  // empty one.
  if (budget.budget_number->empty()) budget.budget_number = "0000001";

  if (form.id) {
    // The budget is passed without a move because the not_found case leaves the switch and still
    // needs it for create_budget.
    BudgetUpdated updated = ctx.budgets->update_budget(*form.id, budget);
    switch (updated.outcome) {
      case BudgetUpdated::Outcome::updated:
        return Json{{"ok", true}, {"budget", budget_or_null(updated.budget)}, {"message", ""}};
      case BudgetUpdated::Outcome::invoiced:
        return Json{{"ok", false}, {"reason", "budget_converted"}, {"message", updated.message}};
      case BudgetUpdated::Outcome::failed:
        return Json{{"ok", false}, {"reason", "insert_failed"}, {"message", updated.message}};
      case BudgetUpdated::Outcome::not_found: break;  // deleted meanwhile: the form is stored as a new budget
    }
  }
  // Reached by a form without an id and by one whose budget no longer exists. The budget is moved
  // away here, so nothing may read the form's budget after this call.
  const BudgetCreated created = ctx.budgets->create_budget(std::move(budget));
  if (!created) return Json{{"ok", false}, {"reason", "insert_failed"}, {"message", created.message()}};
  return Json{{"ok", true}, {"budget", budget_dict(created.value())}, {"message", ""}};
}

// ---- listing and numbering ------------------------------------------------------------------

Json list_budgets(const BudgetContext& ctx, const Json& raw_status) {
  // The refusal carries an empty "rows" list, so the page finds the same key as in a successful
  // answer.
  if (!ctx.budgets) return Json{{"ok", false}, {"reason", "service_unavailable"}, {"rows", Json::array()}};
  const std::string status = page_text(raw_status);
  Json rows = Json::array();
  // An empty status is passed on as no status at all, not as a status with empty text.
  for (const ListedBudget& row : ctx.budgets->list_budgets(status.empty() ? std::nullopt : std::optional(status))) {
    rows.push_back(budget_list_row(row));
  }
  return to_jsonable(Json{{"ok", true}, {"rows", rows}});
}

Json get_budget_series(const BudgetContext& ctx) {
  // The first four characters of the ISO date are the year: 2025-03-14 gives "PRES-2025".
  const std::string fallback = "PRES-" + to_iso(DateTime::local_now()).substr(0, 4);
  Json series = Json::array();
  for (const std::string& s : ctx.records->budget_series()) series.push_back(s);
  // The year's series joins the list only when no series is stored. "default" names it in both
  // cases, so it can be a series that the list does not contain.
  if (series.empty()) series.push_back(fallback);
  return Json{{"ok", true}, {"series", series}, {"default", fallback}};
}

// ---- documents and approval -----------------------------------------------------------------

const SecureConfig& settings(const BudgetContext& ctx) {
  // Throwing spares the callers a null test. budget_issuer_data catches it and goes on with less
  // data, while the readiness checks let it through so that they fail as a whole.
  if (!ctx.config) throw std::runtime_error("the settings store is not available");
  return *ctx.config;
}

// Name, NIF and address of the issuer profile, and the logo when its file is there. A
// profile without a name or NIF gives way to the active issuer's record, the issuer the
// invoices converted from the quote carry, so the quote and its invoices name one issuer.
Json budget_issuer_data(const BudgetContext& ctx) {
  Json data = Json::object();
  try {
    // A profile that was never stored counts as an empty object, which leads to the active issuer
    // below just as an incomplete one does.
    const Json profile = IssuerProfileService::profile_in(settings(ctx)).value_or(Json::object());
    for (const char* key : {"name", "nif", "address"}) data[key] = model_values::text(profile, key);
  } catch (const std::exception& e) {
    log_failure("issuer profile fetch failed (non-fatal)", e);
  }
  // Texts of blanks count as missing. The test comes after the catch, so a profile that could not
  // be read also gives way to the active issuer.
  if (strip(model_values::text(data, "name")).empty() || strip(model_values::text(data, "nif")).empty()) {
    guarded_step("reading the active issuer failed", [&] {
      if (const auto active = ctx.budgets->active_issuer()) {
        // The three fields are replaced together: keeping the profile's address beside another
        // issuer's name and NIF would mix two identities in one document.
        data["name"] = active->name;
        data["nif"] = active->nif;
        data["address"] = active->address;
      }
    });
  }
  guarded_step("reading the logo setting failed", [&] {
    const Json logo = settings(ctx).get("last_logo_path", "");
    std::error_code ec;
    // The error_code overload makes an unreadable path count as no file instead of throwing.
    // Without a usable logo the key "logo_path" is left out altogether.
    if (logo.is_string() && !logo.get<std::string>().empty() && fs::is_regular_file(logo.get<std::string>(), ec)) {
      data["logo_path"] = logo;
    }
  });
  return data;
}

Json open_budget_pdf(const BudgetContext& ctx, const Json& raw_id) {
  if (!ctx.budgets) return refusal("service_unavailable");
  const auto stored = ctx.records->budget_row(page_int(raw_id));
  if (!stored) return refusal("not_found");
  // The signed copy takes precedence; the unsigned PDF is opened only when no signed path is
  // stored.
  std::string path = stored->budget.signed_pdf_path.value_or("");
  if (path.empty()) path = stored->budget.pdf_path.value_or("");
  path = strip(path);
  if (path.empty()) return refusal("no_pdf");
  // The row is data the page could have shaped: only a quote of the budgets folder opens.
  if (!path_within(path, ctx.budgets->budgets_dir().string())) {
    bridge_log()->warn("open_budget_pdf: {} lies outside the budgets folder", path);
    return Json{{"ok", false}, {"reason", "path_not_allowed"}, {"path", path}};
  }
  std::error_code ec;
  // The folder test above comes first, so the existence of a file is looked up and reported only
  // for paths inside the budgets folder.
  if (!fs::is_regular_file(path, ec)) return Json{{"ok", false}, {"reason", "missing_or_failed"}, {"path", path}};
  // The opener gets an absolute path, so the result does not depend on how it treats the working
  // directory; the answer repeats the path as stored.
  return Json{{"ok", open_file(*ctx.bridge.opener(), fs::absolute(path).string())}, {"path", path}};
}

Json open_budgets_folder(const BudgetContext& ctx) {
  // The folder comes from the bridge and not from the budget service, so this works even when the
  // service could not be built.
  const std::string folder = ctx.bridge.folders().data("budgets");
  return Json{{"ok", open_folder(*ctx.bridge.opener(), folder)}, {"path", folder}};
}

Json send_budget_email(const BudgetContext& ctx, const Json& raw_id, const Json& raw_to) {
  if (!ctx.budgets) return refusal("service_unavailable");
  if (!ctx.budgets->email()) return refusal("email_unavailable");
  const std::int64_t id = page_int(raw_id);
  std::string to = page_text(raw_to);
  // An address given by the page wins over the stored one. The budget is looked up here only to
  // find the customer's address, so with a given address an unknown id is left to the service to
  // answer.
  if (to.empty()) {
    const auto budget = ctx.budgets->get_budget(id);
    if (!budget) return refusal("not_found");
    to = strip(budget->customer_email.value_or(""));
  }
  // Reached with an empty text when the page gave no address and the budget has none, or one made
  // of blanks.
  if (to.empty()) return refusal("email_required");
  const auto sent = ctx.budgets->send_budget_email(id, to, ctx.bridge.current_lang());
  if (!sent) return Json{{"ok", false}, {"message", sent.message()}};
  // The budget is read again after sending, so the page shows the row as it is now and not as it
  // was before.
  return Json{{"ok", true}, {"message", sent.value()}, {"budget", budget_or_null(ctx.budgets->get_budget(id))}};
}

// A budget's file written: its path and the budget as stored now; a refusal without a
// text answers `unexplained`.
Json budget_file_answer(const BudgetContext& ctx, std::int64_t id, const BudgetFile& file, const char* unexplained) {
  // A success with an empty path counts as a refusal too, since the page would have no file to
  // open.
  if (!file || file->empty()) {
    // The service's own message is preferred. For example, a signing refused with an empty message
    // is answered as "sign failed".
    return Json{{"ok", false}, {"message", file.message().empty() ? std::string(unexplained) : file.message()}};
  }
  return Json{{"ok", true}, {"path", file.value()}, {"budget", budget_or_null(ctx.budgets->get_budget(id))}};
}

Json sign_budget_pdf(const BudgetContext& ctx, const Json& raw_id) {
  if (!ctx.budgets) return refusal("service_unavailable");
  if (!ctx.budgets->can_sign()) return refusal("signing_unavailable");
  const std::int64_t id = page_int(raw_id);
  // The signing runs while the arguments are evaluated, before the body of budget_file_answer, so
  // the budget read there already reflects the signing.
  return budget_file_answer(ctx, id, ctx.budgets->sign_budget_pdf(id), "sign failed");
}

Json generate_budget_pdf(const BudgetContext& ctx, const Json& raw_id) {
  if (!ctx.budgets) return refusal("service_unavailable");
  const std::int64_t id = page_int(raw_id);
  // The generator takes the whole budget, not its id, so the row is loaded first and an unknown id
  // ends here as not_found.
  const auto budget = ctx.budgets->get_budget(id);
  if (!budget) return refusal("not_found");
  return budget_file_answer(
      ctx, id, ctx.budgets->generate_pdf(*budget, ctx.bridge.current_lang(), budget_issuer_data(ctx)), "pdf failed");
}

Json mark_budget_approved(const BudgetContext& ctx, const Json& raw_id) {
  if (!ctx.budgets) return refusal("service_unavailable");
  const std::int64_t id = page_int(raw_id);
  // The approval is tried before the budget is read, so the row in the answer shows its effect.
  // The reading then tells a missing budget from one whose approval was refused.
  const auto approved = ctx.budgets->mark_approved(id);
  const auto budget = ctx.budgets->get_budget(id);
  if (!budget) {
    approved.discard();  // no such budget: not_found, whatever the approval answered
    return refusal("not_found");
  }
  // An invoiced budget keeps its status: the page is told so, with the row as it stands.
  if (!approved) {
    return Json{{"ok", false},
                {"reason", "budget_converted"},
                {"message", approved.message()},
                {"budget", budget_dict(*budget)}};
  }
  return Json{{"ok", true}, {"budget", budget_dict(*budget)}};
}

Json delete_budget(const BudgetContext& ctx, const Json& raw_id) {
  if (!ctx.budgets) return refusal("service_unavailable");
  // A false result from the service is answered as not_found, with no further reason.
  return ctx.budgets->delete_budget(page_int(raw_id)) ? Json{{"ok", true}} : refusal("not_found");
}

// ---- conversion -----------------------------------------------------------------------------

std::optional<double> optional_amount(const Json& value) {
  // Null means that no deposit was given, which differs from a deposit of 0. A value that is no
  // number throws, so a typing mistake is not taken for a missing deposit.
  if (value.is_null()) return std::nullopt;
  const auto amount = page_decimal(value);
  if (!amount) throw InvalidValueError("A deposit must be a number");
  return amount;
}

std::string given_text(const Json& value) {
  // A value that is not text is passed on in its printed form; this function does not check
  // whether the mode or invoice type is a known one.
  return value.is_string() ? value.get<std::string>() : model_values::printed(value);
}

Json convert_budget_to_invoice(const BudgetContext& ctx, const Args& a) {
  if (!ctx.budgets) return refusal("service_unavailable");
  if (!ctx.budgets->can_convert()) return refusal("convert_unavailable");
  // The arguments are positional and follow the registration: id, mode, invoice type, deposit
  // percentage, deposit amount, confirmation of the F2 limit.
  const std::int64_t id = page_int(a[0]);
  // The stored row serves two purposes: an unknown id is refused before any amount is parsed, and
  // the total feeds the limit check below.
  const auto stored = ctx.records->budget_row(id);
  if (!stored) return refusal("not_found");
  ConversionRequest request;
  request.mode = given_text(a[1]);
  request.invoice_type = given_text(a[2]);
  request.deposit_pct = optional_amount(a[3]);
  request.deposit_amount = optional_amount(a[4]);
  if (request.invoice_type == "F2" && !page_truthy(a[5])) {
    // The page asks the user about a large simplified invoice; a call that skipped that
    // question is stopped here, whatever part of the budget it invoices.
    const double total = stored->total_amount;
    // The whole budget's total is compared, so an invoice for a 10% deposit is stopped as well
    // when the full total is over the limit. A total exactly equal to the limit passes.
    if (total > AppApi::kF2TicketLimit) {
      return Json{{"ok", false}, {"reason", "f2_over_limit"}, {"limit", AppApi::kF2TicketLimit}, {"total", total}};
    }
  }
  request.issuer_data = budget_issuer_data(ctx);
  request.language = ctx.bridge.current_lang();
  BudgetConversion converted = ctx.budgets->convert_to_invoice(id, request, ctx.system_info);
  // The presence of an invoice id decides success. A refusal gets a "reason" only when a record
  // rule caused it; otherwise the message stands alone.
  if (!converted.invoice_id) {
    Json refused = {{"ok", false}, {"message", converted.message}};
    if (converted.rule != RecordRule::none) refused["reason"] = record_rule_reason(converted.rule);
    return refused;
  }
  // Warnings do not undo the conversion: the invoice exists, so they go to the log and the answer
  // stays "ok".
  for (const std::string& warning : converted.warnings) {
    bridge_log()->warn("convert_budget_to_invoice {}: {}", id, warning);
  }
  // No page event: the answer carries the new invoice, and the page refreshes from it.
  return Json{{"ok", true},
              {"invoice_id", *converted.invoice_id},
              {"message", converted.message},
              {"budget", budget_or_null(ctx.budgets->get_budget(id))}};
}

// ---- readiness checks -----------------------------------------------------------------------

std::string settings_mode(const SecureConfig& config) {
  const Json mode = config.get("verifactu_mode", "local_compliance");
  // A setting stored as something other than text is printed, so that the comparison with mode
  // names works and the page still sees the value.
  return mode.is_string() ? mode.get<std::string>() : model_values::printed(mode);
}

bool file_there(const std::string& path) {
  std::error_code ec;
  // An empty path is ruled out first, and the error_code overload turns a file system error into
  // "not there".
  return !path.empty() && fs::is_regular_file(path, ec);
}

// A failure to read the settings is answered as a failure (the dispatcher's catch-all),
// never as "ready": the page would go on to issue without what it checked for.
Json precheck_budget_aeat(const BudgetContext& ctx) {
  const SecureConfig& config = settings(ctx);
  const std::string mode = settings_mode(config);
  // Both the Spanish and the English spellings are accepted as stored values. In any other mode,
  // such as "local_compliance", the certificate is not looked at and the answer is ready.
  if (mode != "preproduction" && mode != "produccion" && mode != "production" && mode != "preproduccion") {
    return Json{{"ok", true}, {"ready", true}, {"mode", mode}, {"missing", Json::array()}};
  }
  // Both tests run, so the page learns of everything lacking at once: a password without a
  // certificate file gives missing ["path"] and ready false.
  Json missing = Json::array();
  if (!file_there(config.get_certificate_path())) missing.push_back("path");
  if (config.get_certificate_password().empty()) missing.push_back("password");
  return Json{{"ok", true}, {"ready", missing.empty()}, {"mode", mode}, {"missing", missing}};
}

Json precheck_invoice_cert(const BudgetContext& ctx) {
  const SecureConfig& config = settings(ctx);
  const std::string mode = settings_mode(config);
  // Unlike precheck_budget_aeat, this reports the certificate in whatever mode is set and draws no
  // conclusion; the page gets the mode and the finding side by side.
  const bool configured = file_there(config.get_certificate_path()) && !config.get_certificate_password().empty();
  return Json{{"ok", true}, {"mode", mode}, {"cert_configured", configured}};
}

}  // namespace

// Each handler captures a copy of the context, which keeps the shared services alive as long as
// the registry holds it. The bridge is a reference inside that copy, so the bridge itself must
// outlive the registry.
void register_budget_methods(MethodRegistry& r, const BudgetContext& ctx) {
  const Json none = Json::object();
  r.add("list_budgets", {loose("status", "")}, Json{{"rows", Json::array()}},
        [ctx](const Args& a) { return list_budgets(ctx, a[0]); });
  r.add("get_budget", {loose("budget_id")}, none, [ctx](const Args& a) {
    if (!ctx.budgets) return refusal("service_unavailable");
    const auto budget = ctx.budgets->get_budget(page_int(a[0]));
    return budget ? Json{{"ok", true}, {"budget", budget_dict(*budget)}} : refusal("not_found");
  });
  r.add("get_budget_series", {}, Json{{"series", Json::array()}},
        [ctx](const Args&) { return get_budget_series(ctx); });
  r.add("get_next_budget_number", {loose("series")}, Json{{"number", "0000001"}}, [ctx](const Args& a) {
    std::string number = ctx.records->next_budget_number(page_text(a[0]));
    // Uses the same fallback number as save_budget, so the number offered and the number stored
    // agree when the record book has none to give.
    return Json{{"ok", true}, {"number", number.empty() ? "0000001" : number}};
  });
  r.add("save_budget", {loose("payload")}, none, [ctx](const Args& a) { return save_budget(ctx, a[0]); });

  r.add("open_budget_pdf", {loose("budget_id")}, none, [ctx](const Args& a) { return open_budget_pdf(ctx, a[0]); });
  r.add("open_budgets_folder", {}, none, [ctx](const Args&) { return open_budgets_folder(ctx); });
  // The handler reads these arguments by index, so their order here must match a[0] to a[5] in
  // convert_budget_to_invoice.
  r.add("convert_budget_to_invoice",
        {loose("budget_id"), loose("mode", "full"), loose("invoice_type", "F1"), loose("deposit_pct", nullptr),
         loose("deposit_amount", nullptr), loose("confirm_f2_over_limit", false)},
        none, [ctx](const Args& a) { return convert_budget_to_invoice(ctx, a); });
  r.add("precheck_budget_aeat", {}, Json{{"ready", false}, {"mode", "local_compliance"}, {"missing", Json::array()}},
        [ctx](const Args&) { return precheck_budget_aeat(ctx); });
  r.add("precheck_invoice_cert", {}, Json{{"mode", "local_compliance"}, {"cert_configured", false}},
        [ctx](const Args&) { return precheck_invoice_cert(ctx); });
  r.add("send_budget_email", {loose("budget_id"), loose("to_email", "")}, none,
        [ctx](const Args& a) { return send_budget_email(ctx, a[0], a[1]); });
  r.add("sign_budget_pdf", {loose("budget_id")}, none, [ctx](const Args& a) { return sign_budget_pdf(ctx, a[0]); });
  r.add("generate_budget_pdf", {loose("budget_id")}, none,
        [ctx](const Args& a) { return generate_budget_pdf(ctx, a[0]); });
  r.add("mark_budget_approved", {loose("budget_id")}, none,
        [ctx](const Args& a) { return mark_budget_approved(ctx, a[0]); });
  r.add("delete_budget", {loose("budget_id")}, none, [ctx](const Args& a) { return delete_budget(ctx, a[0]); });
}

}  // namespace nubelia::api
