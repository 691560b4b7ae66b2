#pragma once
// Cancelling a stored invoice: a rectifying invoice that cancels it in full, at most one.
#include <cstdint>
#include <optional>
#include <string>

#include "models/verifactu.h"
#include "services/invoicing/invoice_service.h"

namespace nubelia {

class InvoiceStore;

// Issues the cancelling invoice of `rect_type` (InvoiceService::create_rectificative's
// answer), unless the invoice has one already (nullopt): a second one would cancel the
// amounts twice. Cancellations run one at a time, so two of the same invoice cannot both
// find none.
std::optional<RectifyResult> cancel_once(InvoiceService& invoices, const InvoiceStore& store, std::int64_t invoice_id,
                                         const std::string& rect_type, const SystemInfo& system,
                                         const std::string& language);

}  // namespace nubelia
