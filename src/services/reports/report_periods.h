#pragma once
// The quarter calendar of the tax reports. A quarter number outside 1 to 4 stands for the
// first quarter everywhere, as the record store's quarter read takes it.
#include <array>
#include <utility>

#include "utils/timezone.h"

namespace nubelia {

// The three months of the quarter, in calendar order.
std::array<int, 3> quarter_months(int quarter);

// First and last calendar day of the quarter. Throws InvalidValueError for a year outside
// 1 to 9999.
std::pair<date::year_month_day, date::year_month_day> get_quarter_date_range(int year, int quarter);

// 1 to 4 for a month 1 to 12.
int quarter_of_month(int month);

// The quarter of today on the machine's local clock (not Madrid's).
int get_current_quarter();

}  // namespace nubelia
