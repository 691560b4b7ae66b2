// Page methods of rectifying, cancelling and deleting stored invoices.
#include <stdexcept>

#include "api/methods/action_methods.h"
#include "api/page_answers.h"
#include "api/page_values.h"
#include "api/serializers.h"
#include "services/invoicing/stored_invoice_actions.h"
#include "services/storage/invoice_archives.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace nubelia::api {
namespace {

// The page's answer to a rectification the service did not issue: the reason of a refusal
// it made before issuing (a broken record rule with its text), else "creation_failed" with
// the service's text.
Json rectify_failure(const RectifyFailure& failure, const std::string& message) {
  // Every case returns by itself except not_issued, which breaks out to the shared
  // "creation_failed" answer below the switch.
  switch (failure.kind) {
    case RectifyRefusal::original_not_found: return refusal("not_found");
    case RectifyRefusal::already_rectified: return refusal("already_rectified");
    case RectifyRefusal::already_cancelled: return refusal("already_cancelled");
    case RectifyRefusal::archived_record_tampered:
      return Json{{"ok", false}, {"reason", "archived_record_tampered"}, {"error", message}};
    case RectifyRefusal::record_rule:
      // The page's reason comes from the rule that was broken, not from the refusal kind, so one
      // kind can give the page different reasons; the text travels beside it under "error".
      return Json{{"ok", false}, {"reason", record_rule_reason(failure.rule)}, {"error", message}};
    case RectifyRefusal::not_issued: break;
  }
  return Json{{"ok", false}, {"reason", "creation_failed"}, {"error", message}};
}

// Checks the rectification type before the invoice id, so a call with both wrong is answered
// "invalid_rect_type". Nothing reaches the invoice service until both have passed.
Json create_rectificative(const ActionContext& ctx, const Json& original_invoice_id, const Json& rect_type_value) {
  // A missing or otherwise falsy type means "R1". Other values are upper-cased first, so "r4" is
  // accepted and handed on as "R4".
  const std::string rect_type = page_truthy(rect_type_value) ? to_upper_ascii(page_text(rect_type_value)) : "R1";
  // Accepts exactly "R1" to "R5": "R6" fails the last comparison and "R10" fails the length. The
  // length test has to stay first, because it keeps the two index reads inside the string.
  if (rect_type.size() != 2 || rect_type[0] != 'R' || rect_type[1] < '1' || rect_type[1] > '5') {
    return refusal("invalid_rect_type");
  }
  // The archived form of the id is tried first, and the plain numeric form is read only when that
  // fails. At most one of the two optionals therefore holds a value, and when neither does the id
  // is refused.
  const auto archived = ArchivedInvoiceId::parse(original_invoice_id);
  const auto id = archived ? std::optional<std::int64_t>() : page_id(original_invoice_id);
  if (!archived && !id) return refusal("invalid_id");
  // The check above guarantees that the optional dereferenced in the chosen branch is filled. Both
  // branches return the same result type, so what follows does not depend on where the invoice is
  // stored.
  const RectifyResult result =
      archived ? ctx.actions->rectify_archived_invoice(*archived, rect_type, ctx.system, ctx.bridge.current_lang())
               : ctx.actions->rectify_invoice(*id, rect_type, ctx.system, ctx.bridge.current_lang());
  if (!result) return rectify_failure(result.code(), result.message());
  return Json{{"ok", true},
              {"invoice_number", result->invoice_number},
              {"pdf_path", result->pdf_path},
              {"message", result->message}};
}

// Resolves the id in the same two steps as create_rectificative. A refused cancellation also goes
// through rectify_failure, so the page meets the same reasons for both operations.
Json cancel_invoice(const ActionContext& ctx, const Json& invoice_id) {
  const auto archived = ArchivedInvoiceId::parse(invoice_id);
  const auto id = archived ? std::optional<std::int64_t>() : page_id(invoice_id);
  if (!archived && !id) return refusal("invalid_id");
  const CancelResult result =
      archived ? ctx.actions->cancel_archived_invoice(*archived, ctx.system, ctx.bridge.current_lang())
               : ctx.actions->cancel_invoice(*id, ctx.system, ctx.bridge.current_lang());
  if (!result) return rectify_failure(result.code(), result.message());
  // A successful cancellation is answered with the number and id of the resulting invoice. The id
  // is optional in the result and becomes null when there is none, so the key is present either
  // way.
  return Json{{"ok", true},
              {"rectificative_number", result->invoice_number},
              {"rectificative_id", result->invoice_id ? Json(*result->invoice_id) : Json(nullptr)}};
}

// Deletions are kept in the event log (which writes only in local-compliance mode); its
// failure never changes the page's answer.
void log_deletion(const ActionContext& ctx, const DeletedInvoice& deleted) {
  // A missing event log is turned into an exception inside the guarded step, so it takes the same
  // path as a write that fails.
  guarded_step("CAMBIO_CONFIG_OT log failed", [&] {
    auto log = ctx.bridge.event_log();
    if (!log) throw std::runtime_error("the bridge has no event log");
    // The invoice has already been deleted at this point, so the entry is filled from the record
    // the deletion returned rather than from a fresh lookup.
    log->record_event("CAMBIO_CONFIG_OT", Json{{"path", "delete_invoice"},
                                               {"invoice_id", deleted.id},
                                               {"invoice_number", deleted.full_invoice_number},
                                               {"issuer_nif", deleted.issuer_nif},
                                               {"hash_value", deleted.hash_value},
                                               {"aeat_status", deleted.aeat_status}});
  });
}

// Storage_error shares the final return with values outside the listed cases, so the function
// yields a valid string whatever it is given.
const char* delete_refusal_reason(DeleteRefusal refusal) {
  switch (refusal) {
    case DeleteRefusal::not_found: return "not_found";
    case DeleteRefusal::aeat_accepted: return "aeat_accepted";
    case DeleteRefusal::aeat_unanswered: return "aeat_unanswered";
    case DeleteRefusal::not_chain_tail: return "not_chain_tail";
    case DeleteRefusal::storage_error: break;
  }
  return "storage_error";
}

// Takes numeric ids only: unlike the two operations above, it does not try the archived form, so
// an id that page_id cannot read is "invalid_id".
Json delete_invoice(const ActionContext& ctx, const Json& invoice_id) {
  const auto id = page_id(invoice_id);
  if (!id) return refusal("invalid_id");
  const DeleteResult result = ctx.actions->delete_invoice(*id);
  if (!result) return refusal(delete_refusal_reason(result.code()));
  // Logged only after the deletion succeeded; a refused deletion returns earlier and leaves no
  // entry from here.
  log_deletion(ctx, result.value());
  return Json{{"ok", true}};
}

}  // namespace

// Each handler copies the context. That copy shares ownership of the actions service, but its
// system and bridge members are still references, so both objects must outlive the registered
// handlers.
void register_invoice_action_methods(MethodRegistry& r, const ActionContext& ctx) {
  r.add("create_rectificative", {loose("original_invoice_id"), loose("rect_type", "R1")},
        Json{{"reason", "creation_failed"}}, [ctx](const Args& a) { return create_rectificative(ctx, a[0], a[1]); });
  r.add({"cancel_invoice", {loose("invoice_id")}, [ctx](const Args& a) { return cancel_invoice(ctx, a[0]); }});
  r.add({"delete_invoice", {loose("invoice_id")}, [ctx](const Args& a) { return delete_invoice(ctx, a[0]); }});
}

}  // namespace nubelia::api
