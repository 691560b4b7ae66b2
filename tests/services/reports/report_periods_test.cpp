// The current quarter of the tax reports.
#include <gtest/gtest.h>

#include <chrono>

#include "services/reports/report_periods.h"

using namespace nubelia;

TEST(ReportPeriods, CurrentQuarterFollowsTheLocalClock) {
  struct Case {
    date::sys_days day;
    int quarter;
  } cases[] = {
      {date::sys_days{date::year{2025} / 3 / 31}, 1},
      {date::sys_days{date::year{2025} / 4 / 1}, 2},
      {date::sys_days{date::year{2025} / 12 / 31}, 4},
  };
  for (const auto& c : cases) {
    // Noon rather than midnight keeps the local date the same in most time zones.
    set_clock_for_tests([&] { return SysTime{c.day + std::chrono::hours(12)}; });
    EXPECT_EQ(get_current_quarter(), c.quarter);
  }
  // The lambda refers to a loop variable that is gone, so it must not stay installed.
  set_clock_for_tests({});
}
