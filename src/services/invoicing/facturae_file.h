#pragma once
// The Facturae file an invoice to a public administration gets beside its record, in the
// data folder's "facturae" folder.
#include <filesystem>
#include <optional>
#include <string>

#include "models/invoice.h"

namespace nubelia {

// Why the Facturae file of an invoice to a public administration cannot be written as the
// Facturae 3.2.2 schema (and so FACe) takes it: a missing address field, or each value over
// the schema's limits, named with its limit. Empty when it can, or when the invoice goes by
// another channel. Checked before such an invoice is issued.
std::string public_facturae_fault(const Invoice& invoice);

// Writes "FacturaE_<stem>.xml" into `folder` (the "facturae" data folder) when the invoice's Facturae data names the
// public channel; nothing for any other invoice. A file the schema would refuse is never written. A failure is logged
// and never touches the issued invoice; its text is returned for the caller to pass on.
std::optional<std::string> write_public_facturae_file(const Invoice& invoice, const std::filesystem::path& folder);

}  // namespace nubelia
