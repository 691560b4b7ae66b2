#pragma once
// The stem every file of an invoice is named after (its PDF, XML record and Facturae file).
#include <string>

namespace nubelia {

// "Factura_" file stem of a full invoice number: "/" and "\" become "_"; "SinNumero"
// when nothing is left.
std::string invoice_file_stem(const std::string& full_invoice_number);

}  // namespace nubelia
