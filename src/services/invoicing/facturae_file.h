#pragma once
// The Facturae file an invoice to a public administration gets beside its record, in the
// data folder's "facturae" folder.
#include "models/invoice.h"

namespace nubelia {

// Writes "FacturaE_<stem>.xml" when the invoice's Facturae data names the public channel;
// nothing for any other invoice. A failure is logged and never touches the issued invoice.
void write_public_facturae_file(const Invoice& invoice);

}  // namespace nubelia
