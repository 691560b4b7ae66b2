// The schedule rules of recurring templates, against their worked examples.
#include <gtest/gtest.h>

#include "services/recurring/recurring_schedule.h"

using namespace nubelia;

namespace {

// A text that does not parse is reported as a failure together with that text, and the test then
// goes on with a default Day instead of ending.
Day day_of(const std::string& text) {
  const auto day = parse_iso_day(text);
  EXPECT_TRUE(day) << text;
  return day.value_or(Day{});
}

// The day and the step are Json so that a row can hold a number, null or a text such as "x".
struct NextDateRow {
  const char* base;
  const char* schedule;
  Json day_of_month;
  Json custom_days;
  const char* expected;
};

}  // namespace

// A pinned day that the target month lacks becomes the 28th, not the month's last day: day 31 from
// 15 March gives 28 April. Days 0, -3 and 40 end on the 28th too. "weekly", "Monthly" and a custom
// schedule whose step is null or 0 move on by one month, while a step of -10 days goes back from
// 25 to 15 January.
TEST(RecurringSchedule, NextDateFollowsTheWorkedExamplesForDatesAndDateTimes) {
  const NextDateRow rows[] = {
      {"2025-01-31", "monthly", 31, nullptr, "2025-02-28"},
      {"2024-01-31", "monthly", 31, nullptr, "2024-02-28"},  // leap year: still 28
      {"2025-01-15", "monthly", 30, nullptr, "2025-02-28"},
      {"2025-03-15", "monthly", 31, nullptr, "2025-04-28"},
      {"2025-04-15", "monthly", 31, nullptr, "2025-05-31"},
      {"2025-01-20", "monthly", 5, nullptr, "2025-02-05"},
      {"2025-01-03", "monthly", 25, nullptr, "2025-02-25"},
      {"2025-12-10", "monthly", 0, nullptr, "2026-01-28"},
      {"2025-12-10", "monthly", -3, nullptr, "2026-01-28"},
      {"2025-12-10", "monthly", 40, nullptr, "2026-01-28"},
      {"2025-11-30", "quarterly", 30, nullptr, "2026-02-28"},
      {"2025-08-31", "quarterly", 15, nullptr, "2025-11-15"},
      {"2024-02-29", "yearly", 29, nullptr, "2025-02-28"},
      {"2023-02-28", "yearly", 29, nullptr, "2024-02-29"},  // the pinned day exists in a leap February
      {"2025-01-25", "custom", 1, 10, "2025-02-04"},
      {"2025-01-25", "custom", 1, -10, "2025-01-15"},
      {"2025-01-31", "custom", 15, nullptr, "2025-02-28"},
      {"2025-01-31", "custom", 15, 0, "2025-02-28"},
      {"2025-01-31", "weekly", 15, nullptr, "2025-02-28"},
      {"2025-01-31", "Monthly", 15, nullptr, "2025-02-28"},
      {"2025-01-31", "", 15, nullptr, "2025-02-28"},
      {"2024-12-31", "custom", "x", 1, "2025-01-01"},  // an unpinned step never reads the day
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.base) + " " + row.schedule + " " + row.day_of_month.dump());
    // The rule takes the custom step before the day of the month, the reverse of the row's order.
    const ScheduleRule rule{row.schedule, row.custom_days, row.day_of_month};
    EXPECT_EQ(iso_day(calculate_next_date(rule, day_of(row.base))), row.expected);
    // The second overload works on a date with a time; 09:30 has to come out unchanged beside the
    // same expected day.
    const LocalDateTime base = date::local_days{day_of(row.base)} + std::chrono::hours{9} + std::chrono::minutes{30};
    const LocalDateTime next = calculate_next_date(rule, base);
    EXPECT_EQ(to_iso(next), std::string(row.expected) + "T09:30:00");
  }
}

// There is no conversion here: the text "15", the float 15.0 and null all throw, and so does a
// custom step given as the text "10".
TEST(RecurringSchedule, DayThatIsNotAnIntegerFailsAPinnedSchedule) {
  for (const Json& day : {Json("15"), Json(15.0), Json(nullptr)}) {
    EXPECT_THROW(calculate_next_date(ScheduleRule{"monthly", nullptr, day}, day_of("2025-01-10")), ScheduleError)
        << day.dump();
  }
  EXPECT_THROW(calculate_next_date(ScheduleRule{"custom", "10", 1}, day_of("2025-01-10")), ScheduleError);
}

// A day still ahead in the current month is taken as it is (10 March, day 15: 15 March), but on
// the day itself the date moves a whole period on (15 March: 15 April). Day 31 counts as 28 in
// April, so on 29 April it has passed and the result is 28 May.
TEST(RecurringSchedule, FirstDateOfAPageTemplate) {
  const struct {
    const char* today;
    const char* schedule;
    int day;
    const char* expected;
  } rows[] = {
      {"2026-03-10", "monthly", 15, "2026-03-15"},   {"2026-03-15", "monthly", 15, "2026-04-15"},
      {"2026-03-20", "quarterly", 15, "2026-06-15"}, {"2026-03-20", "yearly", 15, "2027-03-15"},
      {"2026-11-15", "quarterly", 20, "2026-11-20"}, {"2026-04-10", "monthly", 31, "2026-04-28"},
      {"2026-04-29", "monthly", 31, "2026-05-28"},   {"2026-01-31", "monthly", 31, "2026-02-28"},
      {"2026-02-10", "monthly", 30, "2026-02-28"},   {"2026-11-30", "quarterly", 30, "2027-02-28"},
      {"2028-02-29", "yearly", 29, "2029-02-28"},    {"2026-12-05", "monthly", 1, "2027-01-01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.today) + " " + row.schedule + " " + std::to_string(row.day));
    EXPECT_EQ(iso_day(first_generation_date(row.schedule, row.day, day_of(row.today))), row.expected);
  }
}

// The result lies a period after the run's month even when the day is still ahead: 10 March with
// day 20 gives 20 April. Day 31 exists in March, so April gets its last day, 30; it does not exist
// in April, so May gets 28. Unlike the strict rule above, "7" and 7.9 are read as 7, and 0 or null
// as 1.
TEST(RecurringSchedule, RunNextDateAnchorsOnTheRunsMonth) {
  const struct {
    const char* today;
    Json schedule;
    Json day;
    const char* expected;  // "" when it cannot be computed
  } rows[] = {
      {"2026-03-15", "monthly", 15, "2026-04-15"},    {"2026-03-10", "monthly", 20, "2026-04-20"},
      {"2026-03-20", "monthly", 31, "2026-04-30"},    {"2026-04-20", "monthly", 31, "2026-05-28"},
      {"2026-01-20", "monthly", 31, "2026-02-28"},    {"2028-01-20", "monthly", 31, "2028-02-29"},
      {"2026-11-20", "quarterly", 30, "2027-02-28"},  {"2028-02-10", "yearly", 29, "2029-02-28"},
      {"2026-03-20", "monthly", 0, "2026-04-01"},     {"2026-03-20", "monthly", nullptr, "2026-04-01"},
      {"2026-03-20", " Quarterly ", 5, "2026-06-05"}, {"2026-03-20", "weekly", 5, "2026-04-05"},
      {"2026-03-20", nullptr, "7", "2026-04-07"},     {"2026-03-20", "monthly", 7.9, "2026-04-07"},
      {"2026-03-20", "monthly", "abc", ""},           {"2026-03-20", 3, 5, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.today) + " " + row.schedule.dump() + " " + row.day.dump());
    const auto next = run_next_date(row.schedule, row.day, day_of(row.today));
    // A missing result is compared as an empty string, the mark the rows use for it.
    EXPECT_EQ(next ? iso_day(*next) : std::string(), row.expected);
  }
}

// From 1 November to 5 March the dates passed are 1 December, January, February and March, so 4. A
// date that falls on the last day counts as well: 1 January to 1 March gives 2. A step of -5 days
// gives 0.
TEST(RecurringSchedule, MissedOccurrencesCountTheSkippedPeriods) {
  const ScheduleRule monthly{"monthly", nullptr, 1};
  EXPECT_EQ(missed_occurrences(monthly, day_of("2025-03-01"), day_of("2025-03-05")), 0);
  EXPECT_EQ(missed_occurrences(monthly, day_of("2024-11-01"), day_of("2025-03-05")), 4);
  EXPECT_EQ(missed_occurrences(monthly, day_of("2025-01-01"), day_of("2025-03-01")), 2);
  EXPECT_EQ(missed_occurrences(ScheduleRule{"custom", -5, 1}, day_of("2025-01-01"), day_of("2025-03-01")), 0);
}

// "2025-02-30" has the right form but names no real day, so the form alone is not enough; a time
// after the day is refused too.
TEST(RecurringSchedule, IsoDaysAreReadStrictly) {
  for (const char* bad : {"", "2025-3-01", "2025-02-30", "2025-03-01 10:00", "25-03-01", "2025/03/01"}) {
    EXPECT_FALSE(parse_iso_day(bad)) << bad;
  }
  EXPECT_EQ(iso_day(day_of("2024-02-29")), "2024-02-29");
}
