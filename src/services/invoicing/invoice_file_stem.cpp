/*
 * Makes an invoice number usable as a single path component, so "2024/A\7" gives "2024_A_7".
 */
#include "services/invoicing/invoice_file_stem.h"

namespace nubelia {

std::string invoice_file_stem(const std::string& full_invoice_number) {
  std::string stem = full_invoice_number;
  for (char& c : stem) {
    if (c == '/' || c == '\\') c = '_';
  }
  return stem.empty() ? "SinNumero" : stem;
}

}  // namespace nubelia
