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
    if (i > 0) joined += i + 1 == texts.size() ? last : comma;
    joined += texts[i];
  }
  return joined;
}

std::string dated_vat_rates_text() {
  std::string text;
  for (std::size_t i = 0; i < kDatedVatRates.size(); ++i) {
    const DatedVatRate& r = kDatedVatRates[i];
    const bool same_days_as_before = i > 0 && kDatedVatRates[i - 1].from == r.from && kDatedVatRates[i - 1].to == r.to;
    if (i > 0) text += same_days_as_before ? " and " : "; ";
    text += vat_rate_text(r.rate);
    const bool same_days_next =
        i + 1 < kDatedVatRates.size() && kDatedVatRates[i + 1].from == r.from && kDatedVatRates[i + 1].to == r.to;
    if (!same_days_next) text += " from " + short_day(r.from) + " to " + short_day(r.to);
  }
  return text;
}

}  // namespace nubelia
