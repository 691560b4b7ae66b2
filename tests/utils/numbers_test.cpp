#include <gtest/gtest.h>

#include <cmath>

#include "utils/numbers.h"

using namespace nubelia;

TEST(Numbers, Format2fRoundsTheExactBinaryValue) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.125, "0.12"},                    // exact half: to even
      {0.375, "0.38"},                    // exact half: to even
      {2.675, "2.67"},                    // binary value is below the half
      {1.005, "1.00"},                    // binary value is below the half
      {1.015, "1.01"}, {-0.001, "0.00"},  // no "-0.00"
      {-1.5, "-1.50"}, {1234567.891, "1234567.89"},
      {21.0, "21.00"},
  };
  for (auto& c : cases) EXPECT_EQ(format_2f(c.v), c.text) << c.v;
}

TEST(Numbers, Round2IsTheTextParsedBack) {
  EXPECT_EQ(round2(2.675), 2.67);
  EXPECT_EQ(round2(0.125), 0.12);
  EXPECT_EQ(round2(10.0 * 0.21 * 3), 6.3);
  EXPECT_TRUE(std::isnan(round2(NAN)));
}

TEST(Numbers, ShortestTextRoundTrips) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.5, "1.5"}, {0.1, "0.1"}, {21.0, "21"}, {-3.25, "-3.25"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (auto& c : cases) EXPECT_EQ(shortest_double_text(c.v), c.text);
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
