#pragma once
// The reason a refused invoice form or template carries, and AEAT's limit on its number.
// The parties' checks themselves are read with the form (models/invoice_form_reader.h).
#include <cstddef>
#include <string>
#include <vector>

namespace nubelia {

// AEAT's limit on NumSerieFactura (series, "-" and number), in characters.
inline constexpr std::size_t kMaxInvoiceIdLength = 60;

// The most telling code of a refused invoice; "validation_failed" when none stands out.
const char* invoice_check_reason(const std::vector<std::string>& codes);

}  // namespace nubelia
