// Cancelling a stored invoice with one rectifying invoice.
#include "services/invoicing/invoice_cancellation.h"

#include "models/value_readers.h"
#include "services/storage/invoice_store.h"
#include "utils/text.h"

namespace nubelia {

std::string cancelling_type_for(const std::string& invoice_type) { return strip(invoice_type) == "F2" ? "R5" : "R1"; }

std::optional<RectifyResult> rectification_refusal(const InvoiceStore& store, std::int64_t invoice_id,
                                                   const std::string& invoice_type) {
  if (strip(invoice_type).starts_with("R")) {
    return RectifyResult{RectifyRefusal::already_rectified,
                         "The invoice is itself a rectifying invoice; it cannot be rectified again"};
  }
  if (store.get_rectifying_invoice_of(invoice_id)) {
    return RectifyResult{RectifyRefusal::already_cancelled, "A rectifying invoice already cancels this invoice"};
  }
  return std::nullopt;
}

RectifyResult InvoiceService::cancel_invoice(std::int64_t invoice_id, const SystemInfo& system_info,
                                             const std::string& language) {
  try {
    const std::optional<StoredInvoiceView> view = stores.invoices->get_invoice_by_id(invoice_id);
    if (!view) return {RectifyRefusal::original_not_found, "Original invoice not found"};
    const std::string type = model_values::stored_text(view->row.document, "invoice_type");
    return create_rectificative(invoice_id, cancelling_type_for(type), system_info, language);
  } catch (const std::exception& e) {
    return {RectifyRefusal::not_issued, e.what()};
  }
}

}  // namespace nubelia
