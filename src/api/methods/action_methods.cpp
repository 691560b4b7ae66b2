// Page methods of rectifying, cancelling and deleting stored invoices.
#include <optional>
#include <stdexcept>

#include "api/methods/action_methods.h"
#include "api/page_answers.h"
#include "api/page_values.h"
#include "api/serializers.h"
#include "models/value_readers.h"
#include "services/invoicing/invoice_service.h"
#include "services/storage/invoice_store.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace nubelia::api {
namespace {

using model_values::string_member;

// The stored invoice with that id; null or empty records count as none.
std::optional<Json> stored_invoice(const InvoiceStore& store, std::int64_t id) {
  const auto view = store.get_invoice_by_id(id);
  if (!view) return std::nullopt;
  return stored_invoice_dict(*view);
}

// AEAT accepted the record: one of the accepted states, alone or followed by ":" and a code.
bool blocks_deletion(const std::string& status) {
  return status_is_one_of(status, {"Correcto", "AceptadoConErrores", "Correct", "Accepted"});
}

// The page's answer to a rectification the service did not issue: the reason of a refusal
// it made before issuing (a broken record rule with its text), else "creation_failed" with
// `error`.
Json rectify_failure(const RectifyResult& result, std::string error) {
  const RectifyFailure& failure = result.code();
  switch (failure.kind) {
    case RectifyRefusal::original_not_found: return refusal("not_found");
    case RectifyRefusal::already_rectified: return refusal("already_rectified");
    case RectifyRefusal::already_cancelled: return refusal("already_cancelled");
    case RectifyRefusal::record_rule:
      return Json{{"ok", false}, {"reason", record_rule_reason(failure.rule)}, {"error", result.message()}};
    case RectifyRefusal::not_issued: break;
  }
  return Json{{"ok", false}, {"reason", "creation_failed"}, {"error", std::move(error)}};
}

Json create_rectificative(const ActionContext& ctx, const Json& original_invoice_id, const Json& rect_type_value) {
  const std::string rect_type = page_truthy(rect_type_value) ? to_upper_ascii(page_text(rect_type_value)) : "R1";
  if (rect_type.size() != 2 || rect_type[0] != 'R' || rect_type[1] < '1' || rect_type[1] > '5') {
    return refusal("invalid_rect_type");
  }
  const auto id = page_id(original_invoice_id);
  if (!id) return refusal("invalid_id");
  if (!stored_invoice(*ctx.records, *id)) return refusal("not_found");

  const RectifyResult result =
      ctx.invoices->create_rectificative(*id, rect_type, ctx.system, ctx.bridge.current_lang());
  if (!result) return rectify_failure(result, result.message());
  return Json{{"ok", true},
              {"invoice_number", result->invoice_number},
              {"pdf_path", result->pdf_path},
              {"message", result->message}};
}

// The row id of the issued invoice with that full number (series before its last "-");
// null when it cannot be found.
Json issued_row_id(const InvoiceStore& store, const std::string& full_number) {
  try {
    const size_t dash = full_number.rfind('-');
    if (full_number.empty() || dash == std::string::npos) return nullptr;
    const auto row = store.get_invoice_by_number(full_number.substr(dash + 1), full_number.substr(0, dash));
    if (!row || row->id == 0) return nullptr;
    return row->id;
  } catch (const std::exception&) {
    return nullptr;
  }
}

Json cancel_invoice(const ActionContext& ctx, const Json& invoice_id) {
  const auto given = page_id(invoice_id);
  if (!given) return refusal("invalid_id");
  const std::int64_t id = *given;
  const InvoiceStore& store = *ctx.records;
  if (!stored_invoice(store, id)) return refusal("not_found");

  const RectifyResult result = ctx.invoices->cancel_invoice(id, ctx.system, ctx.bridge.current_lang());
  if (!result) return rectify_failure(result, result.message().empty() ? "Failed" : result.message());
  const std::string number = strip(result->invoice_number);
  return Json{{"ok", true}, {"rectificative_number", number}, {"rectificative_id", issued_row_id(store, number)}};
}

// Deletions are kept in the event log (which writes only in local-compliance mode); its
// failure never changes the page's answer.
void log_deletion(const ActionContext& ctx, std::int64_t id, const Json& deleted) {
  guarded_step("CAMBIO_CONFIG_OT log failed", [&] {
    auto log = ctx.bridge.event_log();
    if (!log) throw std::runtime_error("the bridge has no event log");
    const Json issuer =
        deleted.contains("issuer") && deleted["issuer"].is_object() ? deleted["issuer"] : Json::object();
    log->record_event("CAMBIO_CONFIG_OT", Json{{"path", "delete_invoice"},
                                               {"invoice_id", id},
                                               {"invoice_number", string_member(deleted, "full_invoice_number")},
                                               {"issuer_nif", string_member(issuer, "nif")},
                                               {"hash_value", string_member(deleted, "hash_value")},
                                               {"aeat_status", string_member(deleted, "aeat_status")}});
  });
}

Json delete_invoice(const ActionContext& ctx, const Json& invoice_id) {
  const auto given = page_id(invoice_id);
  if (!given) return refusal("invalid_id");
  const std::int64_t id = *given;
  const InvoiceStore& store = *ctx.records;
  const auto stored = stored_invoice(store, id);
  if (!stored) return refusal("not_found");
  if (blocks_deletion(string_member(*stored, "aeat_status"))) return refusal("aeat_accepted");
  bool deleted = false;
  try {
    deleted = store.delete_invoice_by_id(id);
  } catch (const NotChainTailError&) {
    return refusal("not_chain_tail");
  }
  if (!deleted) return refusal("storage_error");
  log_deletion(ctx, id, *stored);
  return Json{{"ok", true}};
}

}  // namespace

void register_invoice_action_methods(MethodRegistry& r, const ActionContext& ctx) {
  r.add("create_rectificative", {loose("original_invoice_id"), loose("rect_type", "R1")},
        Json{{"reason", "creation_failed"}}, [ctx](const Args& a) { return create_rectificative(ctx, a[0], a[1]); });
  r.add({"cancel_invoice", {loose("invoice_id")}, [ctx](const Args& a) { return cancel_invoice(ctx, a[0]); }});
  r.add({"delete_invoice", {loose("invoice_id")}, [ctx](const Args& a) { return delete_invoice(ctx, a[0]); }});
}

}  // namespace nubelia::api
