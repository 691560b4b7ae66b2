// The schedule rules of recurring templates.
#include "services/recurring/recurring_schedule.h"

#include <cmath>
#include <cstdio>

#include "utils/text.h"

namespace nubelia {
namespace {

using date::days;
using date::local_days;
using date::sys_days;

// The month step of a pinned schedule; 0 for any other schedule.
int pinned_months(const std::string& schedule_type) {
  // The names are matched exactly, so callers taking text from outside lower-case it first, as
  // run_next_date does.
  if (schedule_type == "monthly") return 1;
  if (schedule_type == "quarterly") return 3;
  if (schedule_type == "yearly") return 12;
  return 0;
}

// The day of the month pinned into `day`'s month, or day 28 when that month has no such day.
Day pin_day(Day day, long long day_of_month) {
  // April with day 31 gives April 28, not April 30: a missing day falls to 28, unlike add_months,
  // which clips to the month's last day. Values outside 1 to 31 also give 28.
  if (day_of_month >= 1 && day_of_month <= 31) {
    const Day pinned{day.year(), day.month(), date::day{static_cast<unsigned>(day_of_month)}};
    if (pinned.ok()) return pinned;
  }
  return Day{day.year(), day.month(), date::day{28}};
}

// Does no conversion: 1.0 or "1" throws, although run_next_date would accept both.
long long pin_of(const Json& day_of_month) {
  if (!day_of_month.is_number_integer()) {
    throw ScheduleError("day_of_month must be an integer, not " + day_of_month.dump());
  }
  return day_of_month.get<long long>();
}

// The custom day step when "custom" steps by days; nullopt for the one-month fall-back.
std::optional<double> custom_step(const ScheduleRule& rule) {
  if (rule.schedule_type != "custom" || rule.custom_days.is_null()) return std::nullopt;
  if (!rule.custom_days.is_number()) {
    throw ScheduleError("custom_days must be a number, not " + rule.custom_days.dump());
  }
  const double step = rule.custom_days.get<double>();
  // A step of 0 would give the same date again, so it takes the one-month fall-back.
  if (step == 0) return std::nullopt;
  return step;
}

// The next date of the month-stepping schedules (the custom step handled by the caller).
Day next_by_months(const ScheduleRule& rule, Day base) {
  // The month is moved first and the day pinned afterwards, so a short month leaves no trace: with
  // day 31, January 31 goes to February 28 and then to March 31. The unpinned step below goes on
  // from the clipped day, to March 28.
  if (const int months = pinned_months(rule.schedule_type)) {
    // Read inside this branch so that an unusable day_of_month does not stop a schedule that has
    // no pin.
    const long long pin = pin_of(rule.day_of_month);
    return pin_day(add_months(base, months), pin);
  }
  return add_months(base, 1);
}

std::optional<long long> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // NaN and infinity have no integer value, and casting them would be undefined behaviour.
    if (!std::isfinite(v)) return std::nullopt;
    return static_cast<long long>(std::trunc(v));
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_string()) return std::nullopt;
  const std::string text = strip(value.get<std::string>());
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // Eighteen digits fit in a long long, so the conversion at the end cannot overflow; a lone sign
  // is refused here too. " +5 " reads as 5, while "5.0" fails on the dot.
  if (i == text.size() || text.size() - i > 18) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  return std::stoll(text);
}

}  // namespace

Day add_months(Day day, int months) {
  const date::year_month target = date::year_month{day.year(), day.month()} + date::months{months};
  // From 2025-01-31 one month on, the last day is 28 and the result 2025-02-28; from 2024-01-31 it
  // is 2024-02-29.
  const date::day last = date::year_month_day_last{target.year(), date::month_day_last{target.month()}}.day();
  return Day{target.year(), target.month(), day.day() > last ? last : day.day()};
}

Day calculate_next_date(const ScheduleRule& rule, Day base) {
  if (const auto step = custom_step(rule)) {
    // Whole days only, cut toward zero: a step of 10.9 moves ten days here, while the date-time
    // form keeps the fraction.
    return Day{sys_days{base} + days{static_cast<long long>(std::trunc(*step))}};
  }
  return next_by_months(rule, base);
}

LocalDateTime calculate_next_date(const ScheduleRule& rule, LocalDateTime base) {
  const local_days midnight = date::floor<days>(base);
  // Set aside before the month step, which works on dates, and added back to the new midnight.
  const auto time_of_day = base - midnight;
  if (const auto step = custom_step(rule)) {
    return base + std::chrono::duration_cast<Micros>(std::chrono::duration<double, std::ratio<86400>>(*step));
  }
  const Day next = next_by_months(rule, Day{midnight});
  return local_days{next} + time_of_day;
}

Day first_generation_date(const std::string& schedule_type, int day_of_month, Day today) {
  const Day anchor = pin_day(today, day_of_month);
  // Strictly later, so today itself is not returned: on 2025-03-10, day 15 gives 2025-03-15 and
  // day 10 gives 2025-04-10 for a monthly template.
  if (sys_days{anchor} > sys_days{today}) return anchor;
  const int months = pinned_months(schedule_type);
  return add_months(anchor, months == 0 ? 1 : months);
}

std::optional<Day> run_next_date(const Json& schedule_type, const Json& day_of_month, Day today) {
  std::string schedule = "monthly";
  if (!schedule_type.is_null()) {
    if (!schedule_type.is_string()) return std::nullopt;
    if (!schedule_type.get<std::string>().empty()) schedule = to_lower_ascii(strip(schedule_type.get<std::string>()));
  }
  long long day = 1;
  const bool empty = day_of_month.is_null() || (day_of_month.is_string() && day_of_month.get<std::string>().empty());
  if (!empty) {
    const auto read = whole_number(day_of_month);
    if (!read) return std::nullopt;
    // A day such as 40 is kept and ends as 28 in pin_day.
    if (*read != 0) day = *read;
  }
  const int months = pinned_months(schedule);
  // The pin comes before the step and is not repeated: with day 31, a monthly run in April starts
  // from April 28 and gives May 28.
  return add_months(pin_day(today, day), months == 0 ? 1 : months);
}

// Walks the schedule from the due date. Monthly on day 1, due 2025-01-01 with today 2025-03-15, it
// counts February 1 and March 1, stops at April 1 and returns 2.
int missed_occurrences(const ScheduleRule& rule, Day due, Day today) {
  int missed = 0;
  Day next = calculate_next_date(rule, due);
  // A step that does not move forward (a negative day step) never reaches today.
  while (sys_days{next} <= sys_days{today} && sys_days{next} > sys_days{due} && missed < kMaxMissedCount) {
    ++missed;
    due = next;
    next = calculate_next_date(rule, due);
  }
  return missed;
}

std::string iso_day(Day day) {
  char text[16];
  // The zero padding matters beyond looks: due dates are compared as text, and that matches
  // calendar order only at fixed width.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

std::optional<Day> parse_iso_day(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // With digits alone in these places, the std::stoi calls below cannot throw.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const Day day{date::year{std::stoi(text.substr(0, 4))},
                date::month{static_cast<unsigned>(std::stoi(text.substr(5, 2)))},
                date::day{static_cast<unsigned>(std::stoi(text.substr(8, 2)))}};
  // Refuses dates of the right shape that do not exist, such as 2025-02-30.
  if (!day.ok()) return std::nullopt;
  return day;
}

}  // namespace nubelia
