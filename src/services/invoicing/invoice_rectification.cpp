// Rectifying a stored invoice: the rectifying invoice that cancels it in full, at most one,
// built from the stored invoice and issued through the issuing step. Its number is drawn
// inside the chain append, so no other issuing can take the same number or link to the
// same tail in between.
#include "services/invoicing/invoice_rectification.h"

#include <functional>
#include <mutex>
#include <utility>

#include "services/storage/invoice_archives.h"
#include "services/storage/invoice_store.h"
#include "utils/text.h"
#include "utils/timezone.h"

namespace nubelia {

std::string cancelling_type_for(const std::string& invoice_type) { return strip(invoice_type) == "F2" ? "R5" : "R1"; }

namespace {

std::optional<RectifyResult> refusal_for(const std::string& invoice_type, const std::function<bool()>& cancelled) {
  if (strip(invoice_type).starts_with("R")) {
    return RectifyResult{RectifyRefusal::already_rectified,
                         "The invoice is itself a rectifying invoice; it cannot be rectified again"};
  }
  if (cancelled()) {
    return RectifyResult{RectifyRefusal::already_cancelled, "A rectifying invoice already cancels this invoice"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<RectifyResult> rectification_refusal(const InvoiceStore& store, std::int64_t invoice_id,
                                                   const std::string& invoice_type) {
  return refusal_for(invoice_type, [&] { return store.get_rectifying_invoice_of(invoice_id).has_value(); });
}

std::optional<RectifyResult> archived_rectification_refusal(const InvoiceStore& live, const InvoiceArchives& archives,
                                                            const StoredInvoiceView& original) {
  const StoredAsWritten written = original.row.as_written();
  const std::string nif = written.issuer().nif.string();
  const std::string series = written.invoice_series().text();
  const std::string number = written.invoice_number().text();
  return refusal_for(written.invoice_type().text(), [&] {
    return live.get_rectifying_invoice_of_number(nif, series, number).has_value() ||
           archives.holds_rectification_of(nif, series, number);
  });
}

Outcome<StoredInvoiceView, RectifyFailure> InvoiceRectification::stored(std::int64_t invoice_id) const {
  try {
    std::optional<StoredInvoiceView> view = issuing_.stores.invoices->get_invoice_by_id(invoice_id);
    if (!view) return {RectifyRefusal::original_not_found, "Original invoice not found"};
    return std::move(*view);
  } catch (const std::exception& e) {
    return {RectifyRefusal::not_issued, e.what()};
  }
}

RectifyResult InvoiceRectification::rectify(std::int64_t original_invoice_id, const std::string& rect_type,
                                            const SystemInfo& system_info, const std::string& language) {
  const Outcome<StoredInvoiceView, RectifyFailure> view = stored(original_invoice_id);
  if (!view) return {view.code(), view.message()};
  return rectify(view.value(), rect_type, system_info, language);
}

RectifyResult InvoiceRectification::cancel(std::int64_t invoice_id, const SystemInfo& system_info,
                                           const std::string& language) {
  const Outcome<StoredInvoiceView, RectifyFailure> view = stored(invoice_id);
  if (!view) return {view.code(), view.message()};
  return cancel(view.value(), system_info, language);
}

RectifyResult InvoiceRectification::cancel(const StoredInvoiceView& original, const SystemInfo& system_info,
                                           const std::string& language) {
  try {
    return rectify(original, cancelling_type_for(original.row.as_written().invoice_type().text()), system_info,
                   language);
  } catch (const std::exception& e) {
    return {RectifyRefusal::not_issued, e.what()};
  }
}

RectifyResult InvoiceRectification::rectify(const StoredInvoiceView& original, const std::string& rect_type,
                                            const SystemInfo& system_info, const std::string& language) {
  try {
    const std::string type = original.row.as_written().invoice_type().text();
    const InvoiceStore& live = *issuing_.stores.invoices;
    return rectify(
        original, rect_type, [&] { return rectification_refusal(live, original.row.id, type); }, system_info, language);
  } catch (const std::exception& e) {
    return {RectifyRefusal::not_issued, e.what()};
  }
}

RectifyResult InvoiceRectification::rectify(const StoredInvoiceView& view, const std::string& rect_type,
                                            const RectificationCheck& refusal, const SystemInfo& system_info,
                                            const std::string& language) {
  try {
    std::lock_guard rectifying(issuing_.stores.locks->rectification);
    if (auto refused = refusal()) return std::move(*refused);
    const Invoice& original = view.row.invoice();
    const std::string& original_series = original.invoice_series;
    const std::string original_full = original.full_invoice_number();

    std::string year_part = std::to_string(madrid_year());
    if (const size_t dash = original_series.find('-'); dash != std::string::npos) {
      const size_t next = original_series.find('-', dash + 1);
      year_part = original_series.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
    }

    // The cancelling record states what the original states (its parties, payment, bank
    // details, logo and tax treatment: it must mirror the original, or its totals and AEAT
    // record would not cancel it) but for what is its own: its number, dates, type, lines,
    // description, record type and mode, the original it names, and no Facturae data.
    const InvoiceFields fresh;
    InvoiceFields f = original;
    f.invoice_number = fresh.invoice_number;
    f.due_date = fresh.due_date;
    f.record_type = fresh.record_type;
    f.generation_timestamp = fresh.generation_timestamp;
    f.timezone_offset = fresh.timezone_offset;
    f.facturae_data = fresh.facturae_data;
    f.environment = fresh.environment;
    f.invoice_series = rect_type + "-" + year_part;
    f.invoice_type = rect_type;
    f.issue_date = DateTime(now_madrid().local);  // today on the Spanish clock
    // Each line negated as it stands, so the two invoices sum to zero whatever the signs of
    // the original's lines (a credited line of the original is charged back).
    for (InvoiceItem& line : f.items) line.quantity = line.quantity == 0 ? 0.0 : -line.quantity;
    static const std::string es = "Anulación de factura ", en = "Cancellation of invoice ",
                             ca = "Anul·lació de factura ";
    f.description = (language == "es" ? es : language == "ca" ? ca : en) + original_full;
    f.original_invoice_series = original_series;
    f.original_invoice_number = original.invoice_number;
    // Absent when the stored row has no readable issue date: the record then names no date
    // rather than a wrong one.
    f.original_invoice_date = view.row.as_written().issue_date().date();
    f.rectification_reason = "01";
    Invoice invoice(f);

    const RectifiedInvoice rectified{
        .type = original.invoice_type,
        .has_recipient =
            original.recipient && !strip(original.recipient->name).empty() && !strip(original.recipient->nif).empty(),
    };
    const IssueResult issued = issuing_.create_rectifying_invoice(invoice, system_info, language, rectified);
    if (!issued) {
      if (issued.code().kind == IssueFailure::record_rule) {
        return {RectifyFailure(RectifyRefusal::record_rule, issued.code().rule), issued.message()};
      }
      return {RectifyRefusal::not_issued, issued.message()};
    }
    return RectifyingInvoice{invoice.full_invoice_number(), issued->message, issued->pdf_path, issued->invoice_id};
  } catch (const std::exception& e) {
    return {RectifyRefusal::not_issued, e.what()};
  }
}

}  // namespace nubelia
