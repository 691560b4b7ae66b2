// The quarterly alerts checked at start, as the shell wires them, behind the real web view
// (offscreen): the check waits for the page, so the page hears of the active alerts.
#include <gtest/gtest.h>

#include "integration/platform/bridge_window.h"
#include "platform/shell.h"
#include "utils/timezone.h"

namespace nubelia::test {
namespace {

class StartupAlertsPage : public ::testing::Test {
 protected:
  void SetUp() override { set_log_to_stderr(false); }
  void TearDown() override {
    page_.close();
    set_clock_for_tests({});
    set_log_to_stderr(true);
  }
  ScopedAppDataDir data_;
  BridgeWindow page_;
};

TEST_F(StartupAlertsPage, ThePageHearsOfTheActiveAlertsOnceItHasLoaded) {
  // 28 March, 10:00 in Madrid: three days before the quarter ends.
  const auto day = date::sys_days{date::year{2026} / 3 / 28};
  set_clock_for_tests([day] { return SysTime{day + std::chrono::hours(9)}; });
  page_.open("call_sequence_page.html", [](const std::shared_ptr<api::AppApi>& bridge, api::PageWindow& window) {
    platform::check_alerts_once_loaded(bridge, window);
  });
  const Json got = page_.events_on("alerts:active");
  ASSERT_TRUE(got.is_array()) << "the page never heard of the alerts";
  ASSERT_EQ(got.size(), 1u) << got;
  EXPECT_EQ(got[0]["issuer_nif"], "");
  ASSERT_EQ(got[0]["alerts"].size(), 1u) << got;
  EXPECT_EQ(got[0]["alerts"][0]["alert_id"], "quarter_end_2026-03-31");
  EXPECT_EQ(got[0]["alerts"][0]["severity"], "warning");
  // The page can dismiss what it was told about.
  const Json answers =
      page_.run_calls(Json::array({Json::array({"dismiss_quarterly_alert", Json::array({"quarter_end_2026-03-31"})}),
                                   Json::array({"get_quarterly_alerts", Json::array()})}));
  ASSERT_TRUE(answers.is_array()) << answers;
  EXPECT_EQ(answers[0]["ok"], true) << answers;
  EXPECT_EQ(answers[1]["alerts"], Json::array()) << answers;
}

}  // namespace
}  // namespace nubelia::test
