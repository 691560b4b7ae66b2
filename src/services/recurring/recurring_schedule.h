#pragma once
// When recurring invoices and spendings fall due: the one next-date rule both kinds of
// template share, the first date and the run's next date of the templates the page keeps,
// and the count of periods a late run leaves behind.
#include <optional>
#include <string>

#include "utils/errors.h"
#include "utils/json.h"
#include "utils/timezone.h"

namespace nubelia {

// A schedule that cannot be stepped: a day of the month that is not an integer, a day
// step that is not a number.
class ScheduleError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

using Day = date::year_month_day;

// The schedule fields of a template, as stored.
struct ScheduleRule {
  std::string schedule_type = "monthly";
  Json custom_days;       // day step of "custom"; null when none
  Json day_of_month = 1;  // pin of "monthly", "quarterly" and "yearly"
};

// Calendar arithmetic by months: the same day number, clipped to the last day of a
// shorter target month.
Day add_months(Day day, int months);

// The next generation date after `base`: one month, three months or one year on, the day
// then pinned to day_of_month (day 28 where the target month has no such day); "custom"
// steps custom_days days when it is set and not 0; anything else one month, unpinned.
// The date-time form keeps the base's time of day. Throws ScheduleError.
Day calculate_next_date(const ScheduleRule& rule, Day base);
LocalDateTime calculate_next_date(const ScheduleRule& rule, LocalDateTime base);

// The first date of a template saved from the page ("monthly", "quarterly" or "yearly",
// day 1 to 31): this month's day (28 when the month has no such day), one period later
// when that day is today or already past.
Day first_generation_date(const std::string& schedule_type, int day_of_month, Day today);

// The date a generation run moves a page template on to: this month's day (28 when the
// month has no such day) plus one period, whatever the day of the run. The schedule is
// trimmed and lower-cased ("monthly" when empty; unknown ones step a month); the day is
// read as an integer, 1 when missing, empty or 0. nullopt when either cannot be read.
std::optional<Day> run_next_date(const Json& schedule_type, const Json& day_of_month, Day today);

// How many further dates of the schedule after `due` fell on or before `today`: the
// periods one late generation does not cover. Counting stops at kMaxMissedCount.
inline constexpr int kMaxMissedCount = 1000;
int missed_occurrences(const ScheduleRule& rule, Day due, Day today);

// "YYYY-MM-DD".
std::string iso_day(Day day);
// Strictly "YYYY-MM-DD" (four-digit year, nothing after the day) and a real date.
std::optional<Day> parse_iso_day(const std::string& text);

}  // namespace nubelia
