#include "services/reports/report_periods.h"

#include <string>

#include "models/value_readers.h"
#include "utils/errors.h"
#include "utils/invariant.h"

namespace nubelia {

std::array<int, 3> quarter_months(int quarter) {
  if (quarter < 1 || quarter > 4) quarter = 1;
  const int first = (quarter - 1) * 3 + 1;
  return {first, first + 1, first + 2};
}

std::pair<date::year_month_day, date::year_month_day> get_quarter_date_range(int year, int quarter) {
  if (year < 1 || year > 9999) throw InvalidValueError("year " + std::to_string(year) + " is out of range");
  const auto months = quarter_months(quarter);
  const date::year y{year};
  const date::year_month_day first{y, date::month(static_cast<unsigned>(months[0])), date::day{1}};
  const date::year_month_day last{
      date::year_month_day_last{y, date::month_day_last{date::month(static_cast<unsigned>(months[2]))}}};
  return {first, last};
}

int quarter_of_month(int month) {
  NUBELIA_ASSERT(month >= 1 && month <= 12, "a calendar month");
  return (month - 1) / 3 + 1;
}

int get_current_quarter() {
  const date::year_month_day today{date::floor<date::days>(DateTime::local_now().local)};
  return quarter_of_month(static_cast<int>(static_cast<unsigned>(today.month())));
}

}  // namespace nubelia
