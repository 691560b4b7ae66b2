/*
 * Covers the shared readers that turn loosely typed Json into dates and numbers, along with the
 * date writers and the exact summation. The date and number readers take a fallback and return it
 * rather than fail, but they differ in what they report: a refused date is logged as a warning, an
 * empty date and an unreadable number are not. The log captures are created before the calls they
 * watch, so that each message, or its absence, can be checked.
 */
#include "models/value_readers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "model_test_support.h"

using namespace nubelia;
using nubelia::test::local;
using nubelia::test::LogCapture;

namespace {
// A moment that no date case below uses, so a returned fallback cannot be mistaken for a parsed
// value.
const DateTime kFallback{local(2000, 1, 1, 12)};
}

// Zero, false and empty containers count as no date just like null, so they must not fill the log.
// Without a fallback the result is no value.
TEST(SafeParseDate, EmptyValuesGiveTheFallbackSilently) {
  LogCapture log("models.invoice");
  for (const Json& v : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    EXPECT_EQ(safe_parse_date(v, kFallback), kFallback) << v.dump();
    EXPECT_EQ(safe_parse_date(v), std::nullopt) << v.dump();
  }
  EXPECT_TRUE(log.lines().empty());
}

// The time may follow a T or a blank and may stop at the hour. A fraction is cut to microseconds,
// not rounded: .123456789 gives 123456. An offset of zero, written as Z, is kept and differs from
// having no offset.
TEST(SafeParseDate, ReadsIsoForms) {
  using std::chrono::seconds;
  struct Case {
    const char* text;
    DateTime expected;
  } cases[] = {
      {"2025-03-14", DateTime{local(2025, 3, 14)}},
      {"2025-03-14T09:30:00", DateTime{local(2025, 3, 14, 9, 30)}},
      {"2025-03-14 09:30:00", DateTime{local(2025, 3, 14, 9, 30)}},
      {"2025-03-14T09:30", DateTime{local(2025, 3, 14, 9, 30)}},
      {"2025-03-14T09", DateTime{local(2025, 3, 14, 9)}},
      {"2025-03-14T09+01:00", DateTime{local(2025, 3, 14, 9), seconds(3600)}},
      {"2025-03-14 09Z", DateTime{local(2025, 3, 14, 9), seconds(0)}},
      {"2025-03-14T09:30:00.123456789", DateTime{local(2025, 3, 14, 9, 30, 0, 123456)}},
      {"2025-03-14T09:30:00,5", DateTime{local(2025, 3, 14, 9, 30, 0, 500000)}},
      {"2025-03-14T09:30:00+01:00", DateTime{local(2025, 3, 14, 9, 30), seconds(3600)}},
      {"2025-03-14 09:30:00+01:00", DateTime{local(2025, 3, 14, 9, 30), seconds(3600)}},
      {"2025-07-01T10:15:00.000001+02:00", DateTime{local(2025, 7, 1, 10, 15, 0, 1), seconds(7200)}},
      {"2025-03-14T09:30:00Z", DateTime{local(2025, 3, 14, 9, 30), seconds(0)}},
      {"2025-03-14T09:30:00-05:30", DateTime{local(2025, 3, 14, 9, 30), seconds(-(5 * 3600 + 1800))}},
  };
  for (auto& c : cases) {
    auto got = safe_parse_date(Json(c.text));
    // Stops the test before an empty result is dereferenced.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

// Values that are present but not a valid date are reported. The message shows them in a fixed
// notation: texts in single quotes with inner quotes escaped, true as True, and numbers bare.
TEST(SafeParseDate, RefusedValuesWarnOnceAndGiveTheFallback) {
  struct Case {
    Json value;
    const char* shown;
  } cases[] = {
      {"14/03/2025", "'14/03/2025'"},
      {"2025-02-30", "'2025-02-30'"},
      {"2025-13-01", "'2025-13-01'"},
      {"2025-03-14T25:00:00", "'2025-03-14T25:00:00'"},
      {"2025-03", "'2025-03'"},
      {"it's", "'it\\'s'"},
      {true, "True"},
      {20250314, "20250314"},
  };
  for (auto& c : cases) {
    // A fresh capture for each row, so the two lines expected below come from the two calls of
    // this row, one warning per call.
    LogCapture log("models.invoice");
    EXPECT_EQ(safe_parse_date(c.value, kFallback), kFallback) << c.value.dump();
    EXPECT_EQ(safe_parse_date(c.value), std::nullopt);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string("warning - Invalid date in database: ") + c.shown + ", using fallback");
  }
}

// A comma or a point may mark the decimals, and single underscores may stand between digits. The
// fallback of -1 is none of the expected results, so a failed read would show.
TEST(CoerceFloat, ReadsNumbersAndDecimalText) {
  struct Case {
    Json value;
    double expected;
  } cases[] = {
      {"1,99", 1.99},         {" 12,5 ", 12.5},    {7, 7.0},    {2.5, 2.5},        {"1e3", 1000.0},
      {"-2.5E-1", -0.25},     {".5", 0.5},         {"5.", 5.0}, {"1_000", 1000.0}, {"+3", 3.0},
      {"Infinity", INFINITY}, {"-inf", -INFINITY}, {"0", 0.0},
  };
  for (auto& c : cases) EXPECT_EQ(coerce_float(c.value, -1.0), c.expected) << c.value.dump();
  // Tested apart from the table because NaN is not equal to itself.
  EXPECT_TRUE(std::isnan(coerce_float(Json("NaN"))));
}

// Booleans are not taken as numbers, and a text with both separators is refused rather than
// guessed at. Underscores at the start or doubled and hexadecimal are refused too. The fallback is
// 0 when none is passed, and nothing is logged.
TEST(CoerceFloat, UnreadableValuesGiveTheFallback) {
  LogCapture log("models.invoice");
  for (const Json& v :
       {Json(nullptr), Json(""), Json("   "), Json("abc"), Json(true), Json(false), Json("1.234,56"), Json("1,234.56"),
        Json("1__0"), Json("_1"), Json("1e"), Json("0x1A"), Json::array({1}), Json::object()}) {
    EXPECT_EQ(coerce_float(v, 4.5), 4.5) << v.dump();
    EXPECT_EQ(coerce_float(v), 0.0) << v.dump();
  }
  EXPECT_TRUE(log.lines().empty());
}

// The fraction is written with six digits, so 120 microseconds become .000120, and a value without
// an offset gets none.
TEST(DateTimeText, IsoFormWritesFractionAndOffsetOnlyWhenPresent) {
  using std::chrono::seconds;
  EXPECT_EQ(to_iso(DateTime{local(2025, 3, 14, 9, 30)}), "2025-03-14T09:30:00");
  EXPECT_EQ(to_iso(DateTime{local(2025, 3, 14, 9, 30, 0, 120)}), "2025-03-14T09:30:00.000120");
  EXPECT_EQ(to_iso(DateTime{local(2025, 7, 1, 10), seconds(7200)}), "2025-07-01T10:00:00+02:00");
  EXPECT_EQ(iso_or_null(std::nullopt), Json(nullptr));
}

// A value with an offset is judged by that offset and not by its date: offset zero in July gives
// "01", though Madrid is two hours ahead of UTC then. Only a plain value is looked up in the
// Madrid calendar, which gives "02" in July and "01" in January.
TEST(DateTimeText, MadridOffsetOfZonedAndPlainValues) {
  using std::chrono::seconds;
  EXPECT_EQ(madrid_offset_string(DateTime{local(2025, 7, 1, 10), seconds(7200)}), "02");
  EXPECT_EQ(madrid_offset_string(DateTime{local(2025, 7, 1, 10), seconds(0)}), "01");
  EXPECT_EQ(madrid_offset_string(DateTime{local(2025, 7, 1, 10)}), "02");  // read as Madrid time
  EXPECT_EQ(madrid_offset_string(DateTime{local(2025, 1, 1, 10)}), "01");
}

// 0.1 has no exact binary form, so adding it ten times in the plain way ends just below 1. The
// compensated sum carries the lost low bits along and reaches 1.0 exactly.
TEST(CompensatedSumTest, TenTenthsMakeExactlyOne) {
  model_values::CompensatedSum s;
  double plain = 0;
  for (int i = 0; i < 10; ++i) {
    s.add(0.1);
    plain += 0.1;
  }
  EXPECT_EQ(s.value(), 1.0);
  // Shows that the input really provokes the rounding error; otherwise the check above would prove
  // nothing.
  EXPECT_NE(plain, 1.0);
}
