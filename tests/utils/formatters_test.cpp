/*
 * Pins the exact text the formatters give for money, dates, NIF and IBAN input, and which texts
 * parse_date accepts. The tests are independent: each feeds literals and compares whole results,
 * so a change in padding, case or separators shows up here. Expected dates are built as local
 * midnight plus a time of day.
 */
#include "utils/formatters.h"

#include <gtest/gtest.h>

namespace nubelia {
namespace {

using namespace date::literals;
const std::string kEuro = "\xe2\x82\xac";

LocalDateTime day(date::year_month_day ymd) { return LocalDateTime{date::local_days{ymd}}; }

TEST(Formatters, Currency) {
  EXPECT_EQ(format_currency(1234.5), "1234.50 " + kEuro);
  EXPECT_EQ(format_currency(-3.2), "-3.20 " + kEuro);
  // 0.125 is exact in binary, so it is a true tie: rounding to even would give 0.12.
  EXPECT_EQ(format_currency(0.125), "0.13 " + kEuro);  // a half goes away from zero
  EXPECT_EQ(format_currency(0.375), "0.38 " + kEuro);
  EXPECT_EQ(format_currency(2.675), "2.68 " + kEuro);  // read as written, not by its binary value
  EXPECT_EQ(format_currency(0), "0.00 " + kEuro);
  EXPECT_EQ(format_currency(1e6, "EUR"), "1000000.00 EUR");
  EXPECT_EQ(format_currency(5, ""), "5.00 ");
}

TEST(Formatters, Date) {
  EXPECT_EQ(format_date(std::nullopt), "");
  auto dt = day(2025_y / 3 / 5) + std::chrono::hours(14) + std::chrono::minutes(7);
  EXPECT_EQ(format_date(dt), "05/03/2025");
  EXPECT_EQ(format_date(dt, "%Y-%m-%d"), "2025-03-05");
  EXPECT_EQ(format_date(dt, "%d.%m.%y %H:%M"), "05.03.25 14:07");
  EXPECT_EQ(format_date(2024_y / 12 / 31, "%Y-%m-%d %j"), "2024-12-31 366");
  EXPECT_EQ(format_date(dt, ""), "");
}

TEST(Formatters, ParseDate) {
  EXPECT_EQ(parse_date("5/3/2025"), day(2025_y / 3 / 5));
  EXPECT_EQ(parse_date("  05/03/2025 "), day(2025_y / 3 / 5));
  EXPECT_EQ(parse_date("29/02/2024"), day(2024_y / 2 / 29));
  // The default pattern wants a four-digit year and a date that exists: 2025 is no leap year, so
  // 29/02 fails where 2024 passed.
  for (const char* bad : {"5/3/25", "05-03-2025", "05/03/2025x", "31/02/2025", "", "   ", "29/02/2025", "32/01/2025",
                          "05/13/2025", "05/03/02025", "05/03/0000", "5 /3/2025"}) {
    EXPECT_FALSE(parse_date(bad).has_value()) << "'" << bad << "'";
  }
  EXPECT_EQ(parse_date("2025-03-05 14:07:09", "%Y-%m-%d %H:%M:%S"),
            day(2025_y / 3 / 5) + std::chrono::hours(14) + std::chrono::minutes(7) + std::chrono::seconds(9));
  EXPECT_EQ(parse_date("05.03.25", "%d.%m.%y"), day(2025_y / 3 / 5));
}

TEST(Formatters, Nif) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Spaces and hyphens go, then a nine-character result ending in a letter gets its hyphen. A tab
  // counts as a character and stays; with the dot the text has ten and is left as it is.
  const Case cases[] = {{"", ""},
                        {"12345678z", "12345678-Z"},
                        {" 12345678 Z ", "12345678-Z"},
                        {"x-1234567-l", "X1234567-L"},
                        {"b-1234567-8", "B12345678"},
                        {"12345678", "12345678"},
                        {"123456789", "123456789"},
                        {"1234\t678Z", "1234\t678-Z"},
                        {"1234.5678Z", "1234.5678Z"}};
  for (const auto& c : cases) EXPECT_EQ(format_nif(c.in), c.out) << "'" << c.in << "'";
}

TEST(Formatters, Iban) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Groups count characters, not bytes: the two-byte first letter plus BCD fill one group, and
  // only ASCII letters are raised here.
  const Case cases[] = {{"", ""},
                        {"es91 2100-0418 45020005-1332", "ES91 2100 0418 4502 0005 1332"},
                        {"abcdef", "ABCD EF"},
                        {"ab.cdef", "AB.C DEF"},
                        {"ES\t1", "ES\t1"},
                        {"\xc3\xb1"
                         "bcde",
                         "\xc3\xb1"
                         "BCD E"}};
  for (const auto& c : cases) EXPECT_EQ(format_iban(c.in), c.out) << "'" << c.in << "'";
}

}  // namespace
}  // namespace nubelia
