#pragma once
// Rectifying a stored invoice: a rectifying invoice that cancels it in full, at most one.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "services/invoicing/invoice_service.h"

namespace nubelia {

class InvoiceArchives;
class InvoiceStore;

// The rectifying type that cancels an invoice of `invoice_type` (surrounding blanks
// ignored): R5 for a simplified invoice (F2), R1 for any other.
std::string cancelling_type_for(const std::string& invoice_type);

// Why the stored invoice of `invoice_type` cannot be cancelled in full once more: it is a
// rectifying invoice itself, or a rectifying invoice already cancels it (a second one
// would cancel the amounts twice). Hold the data set's rectification lock
// (DataSetLocks) from this check until the
// rectifying invoice is stored.
std::optional<RectifyResult> rectification_refusal(const InvoiceStore& store, std::int64_t invoice_id,
                                                   const std::string& invoice_type);
// The same for an invoice kept in an archive: a rectifying invoice of it may be in the live
// file or in any archive. Throws when an archive cannot be read.
std::optional<RectifyResult> archived_rectification_refusal(const InvoiceStore& live, const InvoiceArchives& archives,
                                                            const StoredInvoiceView& original);

}  // namespace nubelia
