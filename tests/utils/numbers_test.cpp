#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "utils/numbers.h"

using namespace nubelia;

TEST(Numbers, Format2fRoundsTheDecimalValueHalfAwayFromZero) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.125, "0.13"},                      // exact half: away from zero
      {0.375, "0.38"},                      // exact half: away from zero
      {2.675, "2.68"},                      // read as written, not by its binary value
      {1.005, "1.01"},                      // read as written, not by its binary value
      {1.015, "1.02"},   {-0.001, "0.00"},  // no "-0.00"
      {-0.125, "-0.13"}, {-1.5, "-1.50"},  {1234567.891, "1234567.89"}, {21.0, "21.00"},
  };
  for (auto& c : cases) EXPECT_EQ(format_2f(c.v), c.text) << c.v;
}

TEST(Numbers, Round2IsTheTextParsedBack) {
  EXPECT_EQ(round2(2.675), 2.68);
  EXPECT_EQ(round2(0.125), 0.13);
  EXPECT_EQ(round2(10.0 * 0.21 * 3), 6.3);
  EXPECT_TRUE(std::isnan(round2(NAN)));
}

// round2 works the cents out by arithmetic; the reference is format_2f's text read back.
// Compared bit for bit, so a -0.0 for 0.0 shows too.
TEST(Numbers, Round2MatchesTheTextReadBack) {
  const auto by_text = [](double v) { return std::isfinite(v) ? std::strtod(format_2f(v).c_str(), nullptr) : v; };
  const auto bits = [](double v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  int mismatches = 0;
  const auto check = [&](double v) {
    if (bits(round2(v)) != bits(by_text(v)) && ++mismatches <= 10)
      ADD_FAILURE() << std::setprecision(17) << v << ": " << round2(v) << " instead of " << by_text(v);
  };
  for (double v : {0.0, -0.0, 0.005, -0.005, 0.015, 0.125, -0.125, 0.375, 2.675, 1.005, -0.001, 0.0049999999999999999,
                   99999999999.995, 1e11, -1e11, 1e300, 5e-324, -1e-320, std::numeric_limits<double>::infinity()})
    check(v);
  std::mt19937_64 rng(20240331);
  std::uniform_int_distribution<std::int64_t> whole(-100000000, 100000000);
  std::uniform_real_distribution<double> any(-1e7, 1e7);
  for (int i = 0; i < 40000; ++i) {
    // Thousandths and half cents (the ties and their neighbours), eighths (exact halves),
    // products of the kind the reports sum, and plain values of any size.
    for (double v : {whole(rng) / 1000.0, (static_cast<double>(whole(rng)) + 0.5) / 100.0, whole(rng) / 8.0,
                     whole(rng) / 100.0 * 3 * 21 / 100.0}) {
      check(v);
      check(std::nextafter(v, HUGE_VAL));
      check(std::nextafter(v, -HUGE_VAL));
    }
    check(any(rng));
    check(whole(rng) * 1e-9);
    check(whole(rng) * 1234.567);  // past 1e11 too
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Numbers, ShortestTextRoundTrips) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.5, "1.5"}, {0.1, "0.1"}, {21.0, "21"}, {-3.25, "-3.25"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (auto& c : cases) EXPECT_EQ(shortest_double_text(c.v), c.text);
}

// A printed quantity states what was sold: whole ones without decimals, fractions with the
// digits they were given, never rounded to a whole unit nor cut to six figures.
TEST(Numbers, QuantityTextKeepsTheQuantitysOwnDecimals) {
  const std::vector<std::pair<double, std::string>> cases = {
      {3, "3"},
      {0.5, "0.5"},
      {2.5, "2.5"},
      {1.25, "1.25"},
      {-2, "-2"},
      {-0.5, "-0.5"},
      {1000000, "1000000"},
      {1.234567, "1.234567"},
      {0.0001, "0.0001"},
      {0, "0"},
      {999999999999.0, "999999999999"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(quantity_text(value), text) << value;
}

TEST(Numbers, ParseNumberAcceptsDecimalComma) {
  struct Case {
    const char* text;
    std::optional<double> v;
  } cases[] = {{"12,50", 12.5},
               {" 2.5 ", 2.5},
               {"+3", 3.0},
               {"-1.25", -1.25},
               {"", std::nullopt},
               {"abc", std::nullopt},
               {"1.2.3", std::nullopt},
               {"1,000,5", std::nullopt},
               {"7x", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(parse_number(c.text), c.v) << c.text;
}
