/*
 * Writes the rate tables of the header as text for choices and messages. Each rate goes through
 * the same number formatting, so lists and sentences spell it alike, and a change to a table shows
 * in the texts without touching this code.
 */
#include "config/tax_rates.h"

#include <algorithm>

#include "utils/numbers.h"

namespace nubelia {
namespace {

// "1-7-2022": no leading zeros, as the refusals have always written the days.
std::string short_day(const date::year_month_day& day) {
  return std::to_string(static_cast<unsigned>(day.day())) + "-" + std::to_string(static_cast<unsigned>(day.month())) +
         "-" + std::to_string(static_cast<int>(day.year()));
}

}  // namespace

std::string vat_rate_text(double rate) { return shortest_double_text(rate); }

std::vector<std::string> vat_rate_texts() {
  std::vector<std::string> texts;
  for (const double rate : kVatRatesInForce) texts.push_back(vat_rate_text(rate));
  return texts;
}

std::string joined_vat_rates(bool lowest_first, std::string_view comma, std::string_view last) {
  std::vector<std::string> texts = vat_rate_texts();
  if (lowest_first) std::reverse(texts.begin(), texts.end());
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // With ", " and " o ", four rates give "21, 10, 4 o 0"; a single rate would get no separator.
    if (i > 0) joined += i + 1 == texts.size() ? last : comma;
    joined += texts[i];
  }
  return joined;
}

std::string dated_vat_rates_text() {
  // Only neighbours are compared, so rates of the same days must stand next to each other in the
  // table.
  const auto same_days = [](std::size_t a, std::size_t b) {
    return kDatedVatRates[a].from == kDatedVatRates[b].from && kDatedVatRates[a].to == kDatedVatRates[b].to;
  };
  std::string text;
  for (std::size_t i = 0; i < kDatedVatRates.size(); ++i) {
    if (i > 0) text += same_days(i - 1, i) ? " and " : "; ";
    text += vat_rate_text(kDatedVatRates[i].rate);
    // Days follow the last rate of a run: 2 is held back until 7.5 is written. The size test comes
    // first so that i + 1 never reads past the end.
    if (i + 1 == kDatedVatRates.size() || !same_days(i, i + 1)) {
      text += " from " + short_day(kDatedVatRates[i].from) + " to " + short_day(kDatedVatRates[i].to);
    }
  }
  return text;
}

}  // namespace nubelia
