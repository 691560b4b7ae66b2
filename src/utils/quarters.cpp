/*
 * Converts between months and quarters and finds a quarter's first and last day. Two plain
 * formulas carry the arithmetic beyond one year; the other functions build on them and differ in
 * how they treat a number out of range.
 */
#include "utils/quarters.h"

#include <string>

#include "utils/errors.h"
#include "utils/invariant.h"

namespace nubelia {

int first_month_of_quarter(int quarter) { return (quarter - 1) * kMonthsPerQuarter + 1; }

int quarter_counting_on(int month) {
  const int from_january = month - 1;
  // Integer division truncates towards zero, which would put month 0 in quarter 1. The negative
  // branch rounds down instead: month 0 gives -((2 + 1) / 3) = -1, so quarter 0, and month -3
  // gives quarter -1.
  const int whole = from_january >= 0 ? from_january / kMonthsPerQuarter
                                      : -((kMonthsPerQuarter - 1 - from_january) / kMonthsPerQuarter);
  return whole + 1;
}

std::array<int, 3> quarter_months(int quarter) {
  if (quarter < 1 || quarter > 4) quarter = 1;
  const int first = first_month_of_quarter(quarter);
  return {first, first + 1, first + 2};
}

std::pair<date::year_month_day, date::year_month_day> get_quarter_date_range(int year, int quarter) {
  if (year < 1 || year > 9999) throw InvalidValueError("year " + std::to_string(year) + " is out of range");
  // Only the year is refused; quarter 7 yields the dates of the first quarter.
  const auto months = quarter_months(quarter);
  const date::year y{year};
  const date::year_month_day first{y, date::month(static_cast<unsigned>(months[0])), date::day{1}};
  const date::year_month_day last{
      date::year_month_day_last{y, date::month_day_last{date::month(static_cast<unsigned>(months[2]))}}};
  return {first, last};
}

date::year_month_day quarter_end_date(int year, int quarter) {
  // Stricter than get_quarter_date_range: the fallback to the first quarter is not meant to be
  // relied on here.
  NUBELIA_ASSERT(quarter >= 1 && quarter <= 4, "a quarter 1 to 4");
  const date::year_month_day_last last{
      date::year{year}, date::month_day_last{date::month(static_cast<unsigned>(quarter_months(quarter)[2]))}};
  return date::year_month_day{last};
}

int quarter_of_month(int month) {
  NUBELIA_ASSERT(month >= 1 && month <= 12, "a calendar month");
  return quarter_counting_on(month);
}

}  // namespace nubelia
