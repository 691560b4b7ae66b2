// The VAT rates in force by the day of the operation.
#include "models/record_limits.h"

#include <algorithm>
#include <string>

#include "config/tax_rates.h"
#include "models/invoice.h"
#include "utils/text.h"

namespace nubelia {
namespace {

// Rates are doubles, and the same rate reached by different sums can differ in its last bits, so a
// plain == could miss a match.
bool same_rate(double a, double b) { return std::fabs(a - b) < 1e-9; }

}  // namespace

bool record_line_fits(const InvoiceItem& line) {
  return record_amount_fits(line.quantity * line.unit_price) && record_amount_fits(line.sum_no_vat()) &&
         record_amount_fits(line.vat_amount());
}

bool vat_rate_in_force(double rate, const date::year_month_day& when) {
  if (!std::isfinite(rate)) return false;
  if (std::any_of(kVatRatesInForce.begin(), kVatRatesInForce.end(), [&](double r) { return same_rate(r, rate); })) {
    return true;
  }
  // Both ends of a dated rate count, so it is in force on its first day and on its last.
  const date::sys_days d{when};
  return std::any_of(kDatedVatRates.begin(), kDatedVatRates.end(), [&](const DatedVatRate& w) {
    return same_rate(w.rate, rate) && d >= date::sys_days{w.from} && d <= date::sys_days{w.to};
  });
}

bool has_control_character(std::string_view text, bool allow_line_breaks) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only line feed and tab are let through; a carriage return still counts as a control
    // character.
    if (allow_line_breaks && (c == '\n' || c == '\t')) continue;
    if (c < 0x20 || c == 0x7F) return true;
    // A C1 control takes two bytes, C2 and then 80 to 9F. The second byte alone proves nothing, as
    // it also occurs inside letters: "É" is C3 89. C2 A0, the no-break space, passes.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Control characters are looked for first, so a name with both faults is refused for that one.
// Length counts characters, not bytes: 120 times "ñ" is 240 bytes and fits.
Outcome<void, NameFault> check_name_fits(std::string_view field, std::string_view name) {
  if (has_control_character(name, false)) {
    return {NameFault::control_character, std::string(field) +
                                              " holds a control character (a line break, a tab "
                                              "or another), which a record cannot carry"};
  }
  if (const std::size_t length = utf8_length(name); length > kMaxPartyNameLength) {
    return {NameFault::too_long,
            std::string(field) + " has " + std::to_string(length) + " characters; AEAT's schema allows at most 120"};
  }
  // An empty name ends here as well; a caller that needs a name must test for that itself.
  return {};
}

}  // namespace nubelia
