// The quarter calendar of the tax reports.
#include <gtest/gtest.h>

#include "utils/errors.h"
#include "utils/quarters.h"

using namespace nubelia;

namespace {
// Turns a date into yyyy-mm-dd so that failures print readable text. Ten characters and the
// terminator fit the buffer.
std::string iso(const date::year_month_day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}
}  // namespace

// A quarter outside 1 to 4 is replaced by the first, so 0, 5 and -2 all give January to March. A
// year gets no such replacement: 0 and 10000 throw.
TEST(ReportPeriods, QuarterBoundsWithOutOfRangeQuartersTakingTheFirst) {
  struct Case {
    int year, quarter;
    const char *first, *last;
  } cases[] = {
      {2024, 1, "2024-01-01", "2024-03-31"},  {2024, 2, "2024-04-01", "2024-06-30"},
      {2024, 3, "2024-07-01", "2024-09-30"},  {2024, 4, "2024-10-01", "2024-12-31"},
      {2024, 0, "2024-01-01", "2024-03-31"},  {2024, 5, "2024-01-01", "2024-03-31"},
      {2023, -2, "2023-01-01", "2023-03-31"},
  };
  for (const auto& c : cases) {
    const auto [first, last] = get_quarter_date_range(c.year, c.quarter);
    EXPECT_EQ(iso(first), c.first) << c.quarter;
    EXPECT_EQ(iso(last), c.last) << c.quarter;
  }
  EXPECT_EQ(quarter_months(3), (std::array<int, 3>{7, 8, 9}));
  EXPECT_EQ(quarter_months(9), (std::array<int, 3>{1, 2, 3}));
  EXPECT_THROW(get_quarter_date_range(0, 1), InvalidValueError);
  EXPECT_THROW(get_quarter_date_range(10000, 1), InvalidValueError);
}

// Months outside 1 to 12 (a page's month) count on from January, rounded down.
TEST(ReportPeriods, MonthsCountToTheirQuarter) {
  // Month 0 is the December before, so it belongs to quarter 0, which starts at month -2; month -3
  // falls in quarter -1, starting at -5. Division that truncates toward zero would put month 0 in
  // quarter 1. Going up, month 13 opens quarter 5.
  struct Case {
    int month, quarter, first_month;
  } cases[] = {
      {1, 1, 1}, {3, 1, 1}, {4, 2, 4}, {9, 3, 7}, {12, 4, 10}, {13, 5, 13}, {0, 0, -2}, {-2, 0, -2}, {-3, -1, -5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quarter_counting_on(c.month), c.quarter) << c.month;
    EXPECT_EQ(first_month_of_quarter(quarter_counting_on(c.month)), c.first_month) << c.month;
    // Within the calendar year both functions have to agree.
    if (c.month >= 1 && c.month <= 12) {
      EXPECT_EQ(quarter_of_month(c.month), c.quarter) << c.month;
    }
  }
  EXPECT_EQ(iso(quarter_end_date(2024, 1)), "2024-03-31");
  EXPECT_EQ(iso(quarter_end_date(2024, 3)), "2024-09-30");
}
