// The quarterly alerts through the dispatcher, on a real settings file and store in a
// temporary data folder, the day driven by the process clock: the alerts of a day inside a
// window, their dismissal, the next quarter's alert, the page's switches, and the start-up
// announcement.
#include <gtest/gtest.h>

#include "api/api_test_support.h"
#include "api/bridge_fixture.h"
#include "utils/timezone.h"

namespace nubelia::test {
namespace {

// 10:00 in Madrid (winter and summer alike: the hour is far from midnight) of that day.
void set_day(int y, unsigned m, unsigned d) {
  const auto day = date::sys_days{date::year{y} / m / d};
  set_clock_for_tests([day] { return SysTime{day + std::chrono::hours(8)}; });
}

// The page's record of the first quarter's end, three days ahead (28 March 2026).
Json first_quarter_end_alert() {
  return {{"alert_id", "quarter_end_2026-03-31"},
          {"kind", "quarter_end"},
          {"severity", "warning"},
          {"deadline", "2026-03-31"},
          {"params", {{"days", 3}, {"quarter", 1}, {"year", 2026}, {"date", "31/03/2026"}}}};
}

class AlertApi : public BridgePageTest {
 protected:
  void TearDown() override {
    set_clock_for_tests({});
    BridgePageTest::TearDown();
  }
  Json alerts() {
    const Json answer = call("get_quarterly_alerts");
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer.value("alerts", Json::array());
  }
  // The event scripts the page received on "alerts:active".
  std::vector<std::string> announcements() const {
    std::vector<std::string> out;
    for (const std::string& script : page_->scripts()) {
      if (script.find("\"alerts:active\"") != std::string::npos) out.push_back(script);
    }
    return out;
  }
};

TEST_F(AlertApi, AnAlertInsideItsWindowIsShownDismissedAndBackNextQuarter) {
  set_day(2026, 3, 28);
  const Json quarter_end = first_quarter_end_alert();
  EXPECT_EQ(
      call("get_quarterly_alerts"),
      (Json{{"ok", true}, {"issuer_nif", ""}, {"alerts", Json::array({quarter_end})}, {"failures", Json::array()}}));

  EXPECT_EQ(call("dismiss_quarterly_alert", Json::array({"quarter_end_2026-03-31"})),
            (Json{{"ok", true}, {"alert_id", "quarter_end_2026-03-31"}}));
  EXPECT_EQ(alerts(), Json::array());
  // Kept in the settings file: a later run does not show it again.
  EXPECT_EQ(api_->secure_config()->get("quarterly_alert_dismissed_quarter_end_2026-03-31", false), true);

  set_day(2026, 6, 27);
  const Json next = alerts();
  ASSERT_EQ(next.size(), 1u) << next;
  EXPECT_EQ(next[0]["alert_id"], "quarter_end_2026-06-30");
  EXPECT_EQ(next[0]["params"]["quarter"], 2);

  // The settings page's switch decides what the page is shown.
  ASSERT_EQ(call("set_alert_setting", Json::array({"quarter_end", false}))["ok"], true);
  EXPECT_EQ(alerts(), Json::array());
}

TEST_F(AlertApi, TheAlertsAreThoseOfTheActiveIssuer) {
  set_day(2026, 4, 17);  // three days before the first quarter's returns are due
  ASSERT_EQ(call("save_issuer", Json::array({Json{{"nif", "B76543214"}, {"name", "Obras Norte S.L."}}}))["ok"], true);
  ASSERT_EQ(call("set_active_issuer", Json::array({"B76543214"}))["ok"], true);
  const Json answer = call("get_quarterly_alerts");
  EXPECT_EQ(answer["issuer_nif"], "B76543214");
  ASSERT_EQ(answer["alerts"].size(), 1u) << answer;
  EXPECT_EQ(answer["alerts"][0]["kind"], "filing_deadline");
  EXPECT_EQ(answer["alerts"][0]["severity"], "urgent");
}

TEST_F(AlertApi, OnlyTheIdsOfAlertsAreDismissed) {
  const struct {
    Json id;
    const char* reason;  // empty: dismissed
  } rows[] = {
      {"missing_gaps_once", ""},
      {"pending_verifactu_0123456789abcdef", ""},
      {"filing_deadline_2026-04-20", ""},
      {"", "invalid_id"},
      {"quarter_end_", "invalid_id"},
      {"quarter_end_2026-3-31", "invalid_id"},
      {"quarter_end_2026-03-31x", "invalid_id"},
      {"missing_gaps_0123456789ABCDEF", "invalid_id"},
      {"backup_server_url_once", "invalid_id"},
      {"../quarter_end_once", "invalid_id"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id.dump());
    const Json answer = call("dismiss_quarterly_alert", Json::array({row.id}));
    const std::string key = "quarterly_alert_dismissed_" + row.id.get<std::string>();
    if (*row.reason) {
      EXPECT_EQ(answer, (Json{{"ok", false}, {"reason", row.reason}}));
      EXPECT_EQ(api_->secure_config()->get(key, nullptr), nullptr);
    } else {
      EXPECT_EQ(answer["ok"], true) << answer;
      EXPECT_EQ(api_->secure_config()->get(key, false), true);
    }
  }
  EXPECT_EQ(call("dismiss_quarterly_alert", Json::array({7}))["reason"], "invalid_argument");
}

TEST_F(AlertApi, TheStartUpCheckTellsThePageOnceAndOnlyWhenAnAlertIsActive) {
  set_day(2026, 2, 10);  // between the windows: nothing to tell
  api_->start_alert_check();
  api_->shutdown();  // waits for the check
  EXPECT_TRUE(announcements().empty());

  api_.reset();
  api_ = std::make_unique<api::AppApi>(nullptr, nubelia::api::OutsidePeers::loopback(), DataFolders::resolve());
  api_->bind_emitter(std::make_shared<api::EventEmitter>(page_));
  set_day(2026, 3, 28);
  api_->start_alert_check();
  api_->start_alert_check();
  api_->shutdown();
  const auto sent = announcements();
  const Json quarter_end = first_quarter_end_alert();
  EXPECT_EQ(sent, (std::vector<std::string>{api::EventEmitter::event_script(
                      "alerts:active", {{"issuer_nif", ""}, {"alerts", Json::array({quarter_end})}})}));
  // After shutdown no check starts.
  api_->start_alert_check();
  EXPECT_EQ(announcements().size(), 1u);
}

}  // namespace
}  // namespace nubelia::test
