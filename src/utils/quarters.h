#pragma once
// The quarter calendar: which months a quarter holds, its first and last day, the quarter
// of a month. The one place for this arithmetic; a quarter number outside 1 to 4 stands for
// the first quarter wherever a quarter's months are read, as the record store takes it.
#include <array>
#include <utility>

#include "utils/timezone.h"

namespace nubelia {

inline constexpr int kMonthsPerQuarter = 3;

// The three months of the quarter, in calendar order.
std::array<int, 3> quarter_months(int quarter);

// First and last calendar day of the quarter. Throws InvalidValueError for a year outside
// 1 to 9999.
std::pair<date::year_month_day, date::year_month_day> get_quarter_date_range(int year, int quarter);

// The last calendar day of a quarter 1 to 4: 31 March, 30 June, 30 September, 31 December.
date::year_month_day quarter_end_date(int year, int quarter);

// 1 to 4 for a month 1 to 12.
int quarter_of_month(int month);

// The quarter a month number counts to, also outside 1 to 12, rounded towards minus
// infinity: month 0 lands in quarter 0, month 13 in quarter 5.
int quarter_counting_on(int month);

// The first month of a quarter, counted the same way: 1, 4, 7, 10 for quarters 1 to 4.
int first_month_of_quarter(int quarter);

}  // namespace nubelia
