#pragma once
// The checks an invoice's parties, number and lines pass before it is issued, whoever
// builds it (the page's form, a recurring template), and the reason a refusal carries.
#include <cstddef>
#include <string>
#include <vector>

namespace nubelia {

// AEAT's limit on NumSerieFactura (series, "-" and number), in characters.
inline constexpr std::size_t kMaxInvoiceIdLength = 60;

// Adds "<role>_name_required", "<role>_nif_required" or "invalid_<role>_nif" for a
// party's name and tax number as written (trimmed, not yet normalised).
void check_party(std::vector<std::string>& codes, const std::string& role, const std::string& name,
                 const std::string& nif);

// The most telling code of a refused invoice; "validation_failed" when none stands out.
const char* invoice_check_reason(const std::vector<std::string>& codes);

}  // namespace nubelia
