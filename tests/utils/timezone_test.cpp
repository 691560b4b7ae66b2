/*
 * Checks Madrid time in both directions: which offset a local time gets, and which local time a
 * UTC instant becomes, mostly around the 2025 clock changes. The two helpers build their inputs
 * with the same ISO parser that the last test checks, so a parser fault can show up in any of
 * these tests.
 */
#include <gtest/gtest.h>

#include "utils/timezone.h"

using namespace nubelia;
using namespace std::chrono;

namespace {
LocalDateTime plain(const char* text) { return parse_iso_datetime(text).value().local; }
// Takes the written digits as UTC; an offset in the text would be ignored.
SysTime utc(const char* text) { return SysTime{plain(text).time_since_epoch()}; }
}  // namespace

TEST(MadridTime, OffsetOfPlainTimesAroundTheChanges) {
  struct Case {
    const char* text;
    const char* offset;
  } cases[] = {
      {"2025-03-30T01:59:59", "01"}, {"2025-03-30T02:30:00", "01"},  // skipped hour: winter
      {"2025-03-30T03:00:00", "02"}, {"2025-10-26T02:59:59", "02"},  // repeated hour: summer
      {"2025-10-26T03:00:00", "01"}, {"2025-07-01T12:00:00", "02"}, {"2025-01-15T12:00:00", "01"},
  };
  for (auto& c : cases) EXPECT_EQ(madrid_offset_string(plain(c.text)), c.offset) << c.text;
}

TEST(MadridTime, ZonedTimesKeepTheirOwnOffset) {
  // The carried offset decides, not the season: a plain July noon gives "02", but this one gives
  // "01".
  EXPECT_EQ(madrid_offset_string(ZonedDateTime{plain("2025-07-01T12:00:00"), seconds(0)}), "01");
  EXPECT_EQ(madrid_offset_string(ZonedDateTime{plain("2025-01-15T12:00:00"), seconds(7200)}), "02");
}

TEST(MadridTime, RepeatedAutumnHourFromTheClock) {
  auto first = to_madrid(utc("2025-10-26T00:30:00"));
  EXPECT_EQ(to_iso(first), "2025-10-26T02:30:00+02:00");
  EXPECT_EQ(madrid_offset_string(first), "02");
  // An hour after the first instant the local reading is 02:30 again, so only the offset tells
  // them apart. Dropping it, as the last check does, falls back to summer.
  auto second = to_madrid(utc("2025-10-26T01:30:00"));
  EXPECT_EQ(to_iso(second), "2025-10-26T02:30:00+01:00");
  EXPECT_EQ(madrid_offset_string(second), "01");
  EXPECT_EQ(madrid_offset_string(second.local), "02");
}

TEST(MadridTime, DrivenClockAndTextForms) {
  set_clock_for_tests([] { return utc("2025-07-01T08:15:00.250000"); });
  auto now = now_madrid();
  // The replaced clock is shared state, so it is cleared as soon as the reading is taken.
  set_clock_for_tests({});
  EXPECT_EQ(to_iso(now), "2025-07-01T10:15:00.250000+02:00");
  EXPECT_EQ(aeat_timestamp(now), "2025-07-01T10:15:00+02:00");
  EXPECT_EQ(iso_date(now.local), "2025-07-01");
}

TEST(MadridTime, ParseIsoForms) {
  auto z = parse_iso_datetime("2025-07-01T10:15:00+02:00").value();
  EXPECT_EQ(z.offset, seconds(7200));
  EXPECT_EQ(to_iso(z.local), "2025-07-01T10:15:00");
  // No offset in the text stays nullopt, distinct from the zero that Z gives.
  EXPECT_EQ(parse_iso_datetime("2025-07-01").value().offset, std::nullopt);
  EXPECT_EQ(to_iso(parse_iso_datetime("2025-07-01 10:15").value().local), "2025-07-01T10:15:00");
  EXPECT_EQ(parse_iso_datetime("2025-07-01T10:15:00Z").value().offset, seconds(0));
  for (const char* bad : {"", "2025-13-01", "2025-02-30", "01-07-2025", "2025-07-01T25:00", "2025-07-01X"})
    EXPECT_FALSE(parse_iso_datetime(bad).has_value()) << bad;
}
