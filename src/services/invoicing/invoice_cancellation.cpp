// Cancelling a stored invoice with one rectifying invoice.
#include "services/invoicing/invoice_cancellation.h"

#include <functional>

#include "services/storage/invoice_archives.h"
#include "services/storage/invoice_store.h"
#include "utils/text.h"

namespace nubelia {

// The type is stripped before the comparison, so " F2 " still gives "R5". Every other text, the
// empty one included, gives "R1".
std::string cancelling_type_for(const std::string& invoice_type) { return strip(invoice_type) == "F2" ? "R5" : "R1"; }

namespace {

// The one order of refusals for live and archived invoices. `cancelled` is a callable so that its
// lookup runs only for a type that does not begin with "R": an "R1" is refused without the stores
// being asked.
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

// Asks the live store by row id and leaves the archives out; nullopt means nothing here stands
// against rectifying the invoice.
std::optional<RectifyResult> rectification_refusal(const InvoiceStore& store, std::int64_t invoice_id,
                                                   const std::string& invoice_type) {
  return refusal_for(invoice_type, [&] { return store.get_rectifying_invoice_of(invoice_id).has_value(); });
}

// Finds the rectifying invoice by issuer NIF, series and number instead of by row id. The live
// store is asked first, and the archives only when it holds none.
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

// The stored type has to be read first, since it decides the rectifying type passed on. An
// exception from the lookup or from the issue comes back as not_issued with its text.
RectifyResult InvoiceService::cancel_invoice(std::int64_t invoice_id, const SystemInfo& system_info,
                                             const std::string& language) {
  try {
    const std::optional<StoredInvoiceView> view = stores.invoices->get_invoice_by_id(invoice_id);
    if (!view) return {RectifyRefusal::original_not_found, "Original invoice not found"};
    const std::string type = view->row.as_written().invoice_type().text();
    return create_rectificative(invoice_id, cancelling_type_for(type), system_info, language);
  } catch (const std::exception& e) {
    return {RectifyRefusal::not_issued, e.what()};
  }
}

}  // namespace nubelia
