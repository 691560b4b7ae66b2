// Cancelling a stored invoice with one rectifying invoice.
#include "services/invoicing/invoice_cancellation.h"

#include <mutex>

#include "services/storage/invoice_store.h"

namespace nubelia {
namespace {

// The check for an earlier cancelling invoice and the issue of the new one must not
// interleave with another cancellation of the same invoice.
std::mutex& cancellation_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::optional<RectifyResult> cancel_once(InvoiceService& invoices, const InvoiceStore& store, std::int64_t invoice_id,
                                         const std::string& rect_type, const SystemInfo& system,
                                         const std::string& language) {
  std::lock_guard guard(cancellation_lock());
  if (store.get_rectifying_invoice_of(invoice_id)) return std::nullopt;
  return invoices.create_rectificative(invoice_id, rect_type, system, language);
}

}  // namespace nubelia
