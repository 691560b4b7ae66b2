// The money rule: amounts read in decimal from the digits they were written with, rounded
// once to the cent, an exact half away from zero.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils/errors.h"
#include "utils/money.h"
#include "utils/numbers.h"

using namespace nubelia;

// Takes each amount through cents, text and back to a double. The double nearest 2.675 lies
// slightly below it, so rounding the binary value would give 267; the written digits give 268.
// Noise in the far digits does no harm: 0.1 + 0.2 is 0.30000000000000004 and gives 30. A negative
// amount that rounds to nothing loses its sign.
TEST(Money, RoundsEurosOnceHalfAwayFromZero) {
  const struct {
    double euros;
    long long cents;
    const char* text;
  } table[] = {
      {2.675, 268, "2.68"},    {1.995, 200, "2.00"},    {1.005, 101, "1.01"},
      {0.015, 2, "0.02"},      {0.125, 13, "0.13"},     {-0.125, -13, "-0.13"},
      {-2.675, -268, "-2.68"}, {0.004999, 0, "0.00"},   {-0.004, 0, "0.00"},
      {10.125, 1013, "10.13"}, {0.1 + 0.2, 30, "0.30"}, {123456789012.345, 12345678901235, "123456789012.35"},
      {1e-30, 0, "0.00"},      {-0.0, 0, "0.00"},       {100, 10000, "100.00"},
  };
  for (const auto& row : table) {
    const Money m = Money::from_euros(row.euros);
    EXPECT_EQ(m.cents(), row.cents) << row.euros;
    EXPECT_EQ(m.text(), row.text) << row.euros;
    EXPECT_EQ(format_2f(m.to_double()), row.text) << row.euros;
  }
}

TEST(Money, ProductsAndPercentsRoundOnceFromTheGivenDigits) {
  const struct {
    double a, b;
    long long product_cents;
  } products[] = {
      {3, 3.335, 1001}, {3, 0.005, 2},    {1.5, 0.07, 11},     {-3, 3.335, -1001},        {0.333, 3, 100},
      {2.5, 2.5, 625},  {1e-9, 1e9, 100}, {0.000001, 5000, 1}, {12345.678, 1.5, 1851852},
  };
  // The exact product is rounded, not the factors: 3 x 3.335 is 10.005 and gives 1001 cents, while
  // rounding the price first would give 3 x 3.34, or 1002.
  for (const auto& row : products)
    EXPECT_EQ(Money::product(row.a, row.b).cents(), row.product_cents) << row.a << " x " << row.b;

  const struct {
    long long base_cents;
    double rate;
    long long cents;
  } percents[] = {
      {950, 21, 200},  {2550, 21, 536}, {1001, 21, 210}, {-950, 21, -200}, {1250, 21, 263},
      {1000, 5.2, 52}, {950, 1.4, 13},  {1, 50, 1},      {-1, 50, -1},     {999, 0, 0},
  };
  // 21 percent of 950 cents is 199.5 and gives 200, with -950 mirrored to -200; 1.4 percent is
  // 13.3 and gives 13.
  for (const auto& row : percents)
    EXPECT_EQ(Money::from_cents(row.base_cents).percent(row.rate).cents(), row.cents)
        << row.base_cents << " @ " << row.rate;
}

TEST(Money, RefusesWhatCentsCannotHold) {
  EXPECT_THROW(Money::from_euros(std::nan("")), InvalidValueError);
  EXPECT_THROW(Money::from_euros(std::numeric_limits<double>::infinity()), InvalidValueError);
  EXPECT_THROW(Money::from_euros(1e300), InvalidValueError);
  // Each factor would fit as an amount, but 1e20 euros are 1e22 cents, more than 64 bits hold.
  EXPECT_THROW(Money::product(1e10, 1e10), InvalidValueError);
}

TEST(Money, FixedTextRoundsTheSameWayAtAnyPrecision) {
  const struct {
    double value;
    int decimals;
    const char* text;
  } table[] = {
      {2.5, 0, "3"},
      {-2.5, 0, "-3"},
      {0.4, 0, "0"},
      {-0.4, 0, "0"},
      {9.995, 2, "10.00"},
      {99.5, 0, "100"},
      {1.0000005, 6, "1.000001"},
      {1e20, 2, "100000000000000000000.00"},
      {1.5e-7, 6, "0.000000"},
      {5e-7, 6, "0.000001"},
      {0.05, 1, "0.1"},
      {21, 2, "21.00"},
  };
  // A carry may lengthen the number, as 9.995 to "10.00". With six decimals 5e-7 is exactly half
  // of the last place and goes up, while 1.5e-7 falls to zero.
  for (const auto& row : table) EXPECT_EQ(decimal_fixed_text(row.value, row.decimals), row.text) << row.value;
}

// Amounts are read without text where the double allows; that must give what its shortest
// text gives.
TEST(Money, ReadingWithoutTextAgreesWithTheShortestText) {
  // Multiples of 0.001 land on or right beside a half cent whenever i ends in 5; thirds bring long
  // digit strings. ASSERT stops at the first disagreement, since a broken rule could otherwise
  // report up to 200005 of them.
  for (int i = -20000; i <= 20000; ++i) {
    for (double v : {i * 0.001, i * 0.0007 + 0.00005, i * 123.456789, i / 3.0, i * 1e-7}) {
      ASSERT_EQ(Money::from_euros(v).text(), decimal_fixed_text(v, 2)) << v;
    }
  }
}
