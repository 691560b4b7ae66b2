// The limits of what an AEAT record can carry: amounts of 12 whole digits and the VAT
// rates in force by the operation date, at the edges of their windows.
#include <gtest/gtest.h>

#include "models/record_limits.h"

namespace nubelia {
namespace {

date::year_month_day day(int y, unsigned m, unsigned d) { return date::year{y} / date::month{m} / date::day{d}; }

TEST(RecordLimits, VatRatesAreThoseInForceOnTheDay) {
  const struct {
    double rate;
    date::year_month_day on;
    bool allowed;
  } rows[] = {
      {21, day(2026, 1, 1), true},
      {10, day(2026, 1, 1), true},
      {4, day(2026, 1, 1), true},
      {0, day(2026, 1, 1), true},
      {12, day(2026, 1, 1), false},
      {7, day(2024, 11, 1), false},
      {5, day(2022, 6, 30), false},
      {5, day(2022, 7, 1), true},
      {5, day(2024, 9, 30), true},
      {5, day(2024, 10, 1), false},
      {2, day(2024, 9, 30), false},
      {2, day(2024, 10, 1), true},
      {7.5, day(2024, 12, 31), true},
      {7.5, day(2025, 1, 1), false},
      {2, day(2026, 1, 1), false},
      {21.0000001, day(2026, 1, 1), false},
      {-0.0, day(2026, 1, 1), true},
      {100, day(2026, 1, 1), false},
      {std::nan(""), day(2026, 1, 1), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(vat_rate_in_force(row.rate, row.on), row.allowed) << row.rate << " on " << row.on;
  }
}

// The limit acts on the amount in cents: 999999999999.994 rounds to .99 and fits, but
// 999999999999.996 rounds up to 1e12, which has 13 whole digits. Doubles of this size are about
// 0.0001 apart, so the two remain distinct. Infinity and NaN do not fit.
TEST(RecordLimits, AmountsHoldTwelveWholeDigits) {
  const std::pair<double, bool> rows[] = {
      {999999999999.99, true},
      {-999999999999.99, true},
      {999999999999.994, true},
      {999999999999.996, false},
      {1e12, false},
      {1e13, false},
      {1e308, false},
      {HUGE_VAL, false},
      {std::nan(""), false},
      {0.0, true},
  };
  for (const auto& [amount, fits] : rows) EXPECT_EQ(record_amount_fits(amount), fits) << amount;
}

}  // namespace
}  // namespace nubelia
