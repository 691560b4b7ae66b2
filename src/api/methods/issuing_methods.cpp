// Page methods of issuing an invoice from the form (create_invoice, generate_and_send_invoice):
// the form read into the invoice, the issue, and the answer.
#include "api/methods/issuing_methods.h"
#include "api/page_answers.h"
#include "api/page_events.h"
#include "api/page_values.h"
#include "api/serializers.h"
#include "config/settings_keys.h"
#include "models/invoice_form_reader.h"
#include "services/aeat/submit_after_issue.h"
#include "services/invoicing/invoice_checks.h"
#include "services/invoicing/invoice_issuing.h"
#include "utils/logging.h"

namespace nubelia::api {
namespace {

// The queue's pass after an issue, as the answer's "submit" tells it.
Json post_emit_submit(const SecureConfig& config, BackgroundService* queue) {
  try {
    switch (submit_after_issue(settings::verifactu_mode(config), queue)) {
      case SubmitAfterIssue::left_queued: return Json{{"ok", true}, {"attempted", false}, {"queued", true}};
      case SubmitAfterIssue::started: return Json{{"ok", true}, {"attempted", true}, {"queued", false}};
      case SubmitAfterIssue::trigger_failed:
        return Json{{"ok", false}, {"attempted", true}, {"queued", true}, {"reason", "trigger_failed"}};
      case SubmitAfterIssue::no_certificate:
        return Json{{"ok", false}, {"attempted", true}, {"queued", true}, {"reason", "no_certificate"}};
    }
    throw std::logic_error("unknown submission answer");
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

// The answer to a form that was not read into an invoice: for fields that failed their
// checks, the most telling code, then all of them.
Json form_refusal(const Outcome<Invoice, FormRefusal>& read) {
  const FormRefusal& refused = read.code();
  switch (refused.kind) {
    case FormFault::invalid_fields: {
      Json answer = refusal(invoice_check_reason(refused.fields));
      answer["errors"] = refused.fields;
      return answer;
    }
    case FormFault::malformed:
      bridge_log()->error("the invoice form is malformed: {}", read.message());
      return Json{{"ok", false}, {"reason", "creation_failed"}, {"error", read.message()}};
    default:
      bridge_log()->error("the invoice form cannot be read into an invoice: {}", read.message());
      return refusal("build_failed");
  }
}

}  // namespace

// ---- issuing -------------------------------------------------------------------------------

Json issue_form_invoice(const IssuingContext& ctx, const Json& raw, bool send_after, const RecordStep& with_record) {
  auto read = read_invoice_form(page_payload(raw));
  if (!read) return form_refusal(read);
  Invoice& invoice = read.value();
  const IssueResult issued = ctx.invoices->create_form_invoice(invoice, ctx.system, ctx.bridge.current_lang(),
                                                               ctx.bridge.folders(), with_record);
  if (!issued) {
    return Json{{"ok", false}, {"reason", issue_refusal_reason(issued.code())}, {"error", issued.message()}};
  }

  // The service knows the row it stored; looking among the newest rows could name
  // another issuer's invoice with the same number. Its fingerprint is the one the row holds.
  const std::optional<std::int64_t> id =
      issued->invoice_id > 0 ? std::optional<std::int64_t>(issued->invoice_id) : std::nullopt;
  const std::string hash_short = issued->hash_value.substr(0, 16);
  const std::string number = invoice.full_invoice_number();

  Json answer = {{"ok", true},
                 {"invoice_id", id ? Json(*id) : Json(nullptr)},
                 {"invoice_number", number},
                 {"pdf_path", issued->pdf_path},
                 {"hash_short", hash_short},
                 {"message", issued->message}};
  if (issued->unsigned_warning) answer["warning"] = *issued->unsigned_warning;
  if (issued->facturae_warning) answer["facturae_warning"] = *issued->facturae_warning;
  if (send_after) answer["submit"] = post_emit_submit(*ctx.config, ctx.queue.get());
  try {
    if (auto page = ctx.bridge.emitter()) {
      page->emit(events::kInvoiceCreated,
                 events::invoice_created(id, number, invoice.issuer ? invoice.issuer->nif : std::string()));
    }
  } catch (const std::exception&) {
    // The page learns of the invoice from the answer as well.
    log_swallowed(*bridge_log(), "invoice:created emit");
  }
  return to_jsonable(answer);
}

void register_issuing_methods(MethodRegistry& r, const IssuingContext& ctx) {
  // The form is read by the method itself: a missing or empty form is an empty one, and a
  // form that is not an object is answered like any other failure of the issue.
  const Json neutral = {{"reason", "creation_failed"}};
  r.add("create_invoice", {loose("payload")}, neutral,
        [ctx](const Args& a) { return issue_form_invoice(ctx, a[0], false); });
  r.add("generate_and_send_invoice", {loose("payload")}, neutral,
        [ctx](const Args& a) { return issue_form_invoice(ctx, a[0], true); });
}

}  // namespace nubelia::api
