#pragma once
// Limits of what an AEAT registration record can carry that more than the issue itself
// needs: the amounts and the VAT rates. A product price, an imported row, a quote or a
// recurring template is held to them when it is saved or read, so nothing is taken that
// no record could carry; the issue checks the record itself against the same limits.
#include <cmath>
#include <cstddef>
#include <string_view>

#include <date/date.h>

#include "utils/outcome.h"

namespace nubelia {

// Ok when the amount, rounded to the cent, has at most 12 whole digits (AEAT's schema:
// 12 whole digits and 2 decimals).
inline bool record_amount_fits(double amount) { return std::isfinite(amount) && std::fabs(amount) < 999999999999.995; }

struct InvoiceItem;
// Ok when the line's amount (quantity x unit price) and its VAT fit a record. The unrounded
// product is held to the limit first: whole cents cannot hold a line far past it.
bool record_line_fits(const InvoiceItem& line);

// A VAT rate AEAT accepts with a taxed breakdown (S1) on an operation of that day: one of
// kVatRatesInForce, or of kDatedVatRates on one of its days (config/tax_rates.h).
bool vat_rate_in_force(double rate, const date::year_month_day& day);

// AEAT's length limit of a party's name, in characters as the schema counts them.
inline constexpr std::size_t kMaxPartyNameLength = 120;

// What no name of a record may hold: the C0 controls, DEL and the C1 controls
// (U+0080..U+009F, "\xC2\x80".."\xC2\x9F" in UTF-8). A line break would also change
// under an XML reader (CR becomes LF), so the text signed is not the text read.
bool has_control_character(std::string_view text, bool allow_line_breaks);

enum class NameFault { none, control_character, too_long };
// Ok when a record can carry the name: no control character, at most 120 characters. The
// refusal's text names `field`.
Outcome<void, NameFault> check_name_fits(std::string_view field, std::string_view name);

}  // namespace nubelia
