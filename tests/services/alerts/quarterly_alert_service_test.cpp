// The quarterly alerts over a real database file and settings file: the calendar by date,
// the numbering gaps and waiting records, switches and dismissals.
#include "services/alerts/quarterly_alert_service.h"

#include <gtest/gtest.h>

#include "config/secure_config.h"
#include "services/storage/storage_fixture.h"
#include "support/app_data_support.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

date::year_month_day day(int y, unsigned m, unsigned d) { return date::year{y} / m / d; }

// Members are built in the order they are declared, so config_ must stay above alerts_, which
// takes a copy of the pointer. The tests change settings through config_ and the service sees them
// at its next check, because both share one object.
class AlertTest : public StorageTest {
 protected:
  ScopedAppDataDir app_;
  std::shared_ptr<SecureConfig> config_ = std::make_shared<SecureConfig>("secure_config.json", nullptr);
  QuarterlyAlertService alerts_{{store.statistics(), store.submissions()}, config_};
  // Feeds the fake hash, so rows differ in it even when series, number and issuer repeat.
  int serial_ = 0;

  // The number is stored twice: as text in its column and in its given JSON type inside
  // invoice_data, where the series also lives. The default status "Local" does not count as
  // waiting, so rows added with the defaults can raise only the numbering alert.
  std::int64_t add(const std::string& series, const Json& number, const std::string& date,
                   const std::string& issuer = "B11111111", const std::string& status = "Local",
                   const std::string& environment = "production") {
    ++serial_;
    Json data = {{"invoice_series", series}, {"invoice_number", number}, {"issue_date", date}};
    return insert_row({{"invoice_number", number.is_string() ? number.get<std::string>() : number.dump()},
                       {"issue_date", date},
                       {"invoice_type", "F1"},
                       {"issuer_nif", issuer},
                       {"hash_value", fake_hash("a" + std::to_string(serial_))},
                       {"environment", environment},
                       {"aeat_status", status},
                       {"invoice_data", data.dump()}});
  }
  // The kinds of the alerts of a day, in order.
  std::vector<std::string> kinds(date::year_month_day today, const std::string& nif = {}) {
    std::vector<std::string> out;
    // Only alerts are collected here. A check that failed looks the same as one with nothing to
    // show, so tests about failures read the report itself.
    for (const auto& a : alerts_.check_alerts(today, nif).alerts) out.push_back(a.kind);
    return out;
  }
};

// The days left are the quarter's last day minus today, and an alert exists from 7 down to 0: 24
// March gives 31 - 24 = 7, while 23 March gives 8 and none. With 3 days or fewer the severity
// rises from info to warning.
TEST(AlertCalendar, QuarterEndShowsTheLastEightDaysOfEachQuarter) {
  const struct {
    date::year_month_day today;
    int days;  // -1: no alert
    const char* severity;
  } rows[] = {
      {day(2025, 3, 23), -1, ""},
      {day(2025, 3, 24), 7, "info"},
      {day(2025, 3, 27), 4, "info"},
      {day(2025, 3, 28), 3, "warning"},
      {day(2025, 3, 31), 0, "warning"},
      {day(2025, 4, 1), -1, ""},
      {day(2025, 6, 22), -1, ""},
      {day(2025, 6, 23), 7, "info"},
      {day(2025, 9, 30), 0, "warning"},
      {day(2025, 12, 23), -1, ""},
      {day(2025, 12, 24), 7, "info"},
      {day(2024, 2, 29), -1, ""},
      // The day before and after each quarter's window, and its last day.
      {day(2025, 6, 30), 0, "warning"},
      {day(2025, 7, 1), -1, ""},
      {day(2025, 9, 22), -1, ""},
      {day(2025, 9, 23), 7, "info"},
      {day(2025, 10, 1), -1, ""},
      {day(2025, 12, 31), 0, "warning"},
      {day(2026, 1, 1), -1, ""},
  };
  for (const auto& row : rows) {
    const auto alert = QuarterlyAlertService::check_quarter_end(row.today);
    // The assertion stops the test on a mismatch, so the optional is read below only when it holds
    // an alert.
    ASSERT_EQ(alert.has_value(), row.days >= 0) << row.today;
    if (!alert) continue;
    EXPECT_EQ(alert->params["days"], row.days) << row.today;
    EXPECT_EQ(alert->severity, row.severity) << row.today;
  }
  const auto alert = QuarterlyAlertService::check_quarter_end(day(2025, 3, 28));
  // Comparing the dumped text also pins the order of the keys. The date shown to the user is
  // written day first, whereas the dismissal id uses the ISO form.
  EXPECT_EQ(alert->params.dump(), R"({"days":3,"quarter":1,"year":2025,"date":"31/03/2025"})");
  EXPECT_EQ(alert->dismissal_id(), "quarter_end_2025-03-31");
}

// The returns are due on 20 April, 20 July and 20 October, and for the fourth quarter on 30
// January. The window again covers 7 to 0 days, but starts at warning and turns urgent at 3.
// Quarter and year name the closed period, not today's: 27 January 2026 reports quarter 4 of 2025
// with 30 - 27 = 3 days left.
TEST(AlertCalendar, FilingDeadlineCountsDownToTheClosedQuartersReturns) {
  const struct {
    date::year_month_day today;
    int days;  // -1: no alert
    const char* severity;
    const char* params;
  } rows[] = {
      {day(2025, 4, 12), -1, "", ""},
      {day(2025, 4, 13), 7, "warning", R"({"days":7,"quarter":1,"year":2025,"date":"20/04/2025"})"},
      {day(2025, 4, 16), 4, "warning", ""},
      {day(2025, 4, 17), 3, "urgent", ""},
      {day(2025, 4, 20), 0, "urgent", ""},
      {day(2025, 4, 21), -1, "", ""},
      {day(2025, 7, 12), -1, "", ""},
      {day(2025, 7, 20), 0, "urgent", R"({"days":0,"quarter":2,"year":2025,"date":"20/07/2025"})"},
      {day(2025, 7, 21), -1, "", ""},
      {day(2025, 10, 13), 7, "warning", R"({"days":7,"quarter":3,"year":2025,"date":"20/10/2025"})"},
      {day(2026, 1, 22), -1, "", ""},
      {day(2026, 1, 27), 3, "urgent", R"({"days":3,"quarter":4,"year":2025,"date":"30/01/2026"})"},
      {day(2026, 1, 30), 0, "urgent", ""},
      {day(2026, 1, 31), -1, "", ""},
      // The day before and after each window not listed above.
      {day(2025, 7, 13), 7, "warning", ""},
      {day(2025, 10, 12), -1, "", ""},
      {day(2025, 10, 20), 0, "urgent", R"({"days":0,"quarter":3,"year":2025,"date":"20/10/2025"})"},
      {day(2025, 10, 21), -1, "", ""},
      {day(2026, 1, 23), 7, "warning", R"({"days":7,"quarter":4,"year":2025,"date":"30/01/2026"})"},
  };
  for (const auto& row : rows) {
    const auto alert = QuarterlyAlertService::check_filing_deadline(row.today);
    ASSERT_EQ(alert.has_value(), row.days >= 0) << row.today;
    if (!alert) continue;
    EXPECT_EQ(alert->params["days"], row.days) << row.today;
    EXPECT_EQ(alert->severity, row.severity) << row.today;
    // An empty text in the table means the parameters are not compared for that row.
    if (*row.params) {
      EXPECT_EQ(alert->params.dump(), row.params) << row.today;
    }
  }
  EXPECT_EQ(QuarterlyAlertService::check_filing_deadline(day(2026, 1, 27))->dismissal_id(),
            "filing_deadline_2026-01-30");
  // Quarters run from 1 to 4; a 5 is refused instead of rolling over into the next year.
  EXPECT_THROW(filing_deadline(2025, 5), InvalidValueError);
}

// Gaps lie between the lowest and highest number of a series, so one starting at 3 has none before
// it. Numbers 1, 2, 4 and 7 of series A miss 3, 5 and 6, and the records without a series miss 4,
// which makes a count of 4. The preview names at most three numbers and then adds dots. Blanks,
// leading zeros and a plus sign are accepted, duplicates count once, and texts such as "F-1" or
// "5.0" are ignored.
TEST(AlertNumbering, GapsArePreviewedAndCountedPerSeries) {
  const auto rec = [](Json series, Json number) {
    Json r = {{"invoice_number", number}};
    // A null series leaves the key out altogether, so the table covers both an absent and an empty
    // series. Both are grouped under "-".
    if (!series.is_null()) r["invoice_series"] = series;
    return r;
  };
  const struct {
    std::vector<Json> records;
    const char* preview;  // "" for no gap
    std::uint64_t count;
  } rows[] = {
      {{rec("A", "1"), rec("A", "2"), rec("A", "4"), rec("A", "7"), rec("", "3"), rec(nullptr, "5")},
       "A: #3,5,6; -: #4",
       4},
      {{rec("F", "1"), rec("F", "10")}, "F: #2,3,4...", 8},
      {{rec("A", "1")}, "", 0},
      {{rec("A", "2"), rec("A", " 2 ")}, "", 0},
      {{rec("A", "0007"), rec("A", "9")}, "A: #8", 1},
      {{rec("A", "F-1"), rec("A", "3/2025"), rec("A", "5.0"), rec("A", "")}, "", 0},
      {{rec("A", "3"), rec("A", "4")}, "", 0},
      {{rec("A", "+3"), rec("A", 5)}, "A: #4", 1},
      // Numbers far apart: counted from the differences, not listed one by one.
      {{rec("A", "1"), rec("A", "9000000000000000000")}, "A: #2,3,4...", 8999999999999999998u},
  };
  // In the last row the count is 9000000000000000000 - 1 - 1, far too many numbers to walk
  // through. The count therefore has to come from subtraction, and only the previewed numbers may
  // be generated.
  for (const auto& row : rows) {
    const auto gaps = numbering_gaps(row.records);
    ASSERT_EQ(gaps.has_value(), *row.preview != '\0') << row.preview;
    if (!gaps) continue;
    EXPECT_EQ(gaps->preview, row.preview);
    EXPECT_EQ(gaps->count, row.count) << row.preview;
  }
}

TEST_F(AlertTest, NoFlagsStoredMeansEveryKindOnAndNothingDismissed) {
  add("A", "1", "2025-03-02");
  add("A", "3", "2025-03-05", "B11111111", "pending");
  EXPECT_EQ(kinds(day(2025, 3, 28)), (std::vector<std::string>{"quarter_end", "missing_gaps", "pending_verifactu"}));
  // The numbering check looks at the year of the given day, so the 2025 gap is gone in January
  // 2026. Waiting records have no such limit and are still reported.
  EXPECT_EQ(kinds(day(2026, 1, 27)), (std::vector<std::string>{"filing_deadline", "pending_verifactu"}));
}

TEST_F(AlertTest, TodayComesFromTheClockItsTimeOfDayDropped) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const date::local_days march_28{day(2025, 3, 28)};
  // The lambda captures march_28 by reference, so that variable has to outlive the service. It
  // does here, as both are locals of this test and the date is declared first.
  const QuarterlyAlertService late{{store.statistics(), store.submissions()}, config_, [&] {
                                     return LocalDateTime{march_28 + hours(23) + minutes(59)};
                                   }};
  const QuarterlyAlertService midnight{
      {store.statistics(), store.submissions()}, config_, [&] { return LocalDateTime{march_28}; }};
  EXPECT_EQ(late.today(), day(2025, 3, 28));
  EXPECT_EQ(late.check_alerts().alerts, midnight.check_alerts().alerts);
  EXPECT_EQ(late.check_alerts().alerts, alerts_.check_alerts(day(2025, 3, 28)).alerts);
  // Without this check the comparisons above would also hold if all the lists were empty.
  ASSERT_EQ(late.check_alerts().alerts.size(), 1u);

  // A clock that fails is not read as "no alert".
  const QuarterlyAlertService broken{{store.statistics(), store.submissions()}, config_, []() -> LocalDateTime {
                                       throw std::runtime_error("no clock");
                                     }};
  EXPECT_THROW(broken.check_alerts(), std::runtime_error);
  // Without a clock: the real one, a day of this century.
  EXPECT_GE(alerts_.today().year(), date::year{2025});
}

// On 1 May neither calendar alert is due, so the number of kinds shows the numbering switch alone.
// Values are read by truthiness: 0, null and the empty text switch off, while the text "no" is not
// empty and leaves the check on. A stored null thus differs from a missing setting, which means
// on.
TEST_F(AlertTest, EnableFlagsSwitchKindsByTheirTruth) {
  add("A", "1", "2025-03-02");
  add("A", "3", "2025-03-05");
  const struct {
    Json stored;
    bool on;
  } rows[] = {{false, false}, {nullptr, false}, {0, false}, {"", false}, {"no", true}, {true, true}};
  for (const auto& row : rows) {
    config_->set("quarterly_alert_missing_gaps", row.stored);
    EXPECT_EQ(kinds(day(2025, 5, 1)).size(), row.on ? 1u : 0u) << row.stored;
  }
}

TEST_F(AlertTest, SwitchedOffCheckDoesNotReadTheDatabase) {
  // With the table gone, any query for invoices would fail and show up among the failures. An
  // empty failure list therefore proves the switched-off checks were skipped, not merely hidden.
  // The quarter end needs only the date and still appears.
  store.database().connect().exec("DROP TABLE invoices");
  config_->set("quarterly_alert_missing_gaps", false);
  config_->set("quarterly_alert_pending_verifactu", false);
  const auto report = alerts_.check_alerts(day(2025, 3, 28));
  EXPECT_TRUE(report.failures.empty());
  ASSERT_EQ(report.alerts.size(), 1u);
  EXPECT_EQ(report.alerts[0].kind, "quarter_end");
}

TEST_F(AlertTest, DatabaseFailureIsReportedNotReadAsNothingToShow) {
  add("A", "1", "2025-03-02");
  add("A", "3", "2025-03-05");
  store.database().connect().exec("DROP TABLE invoices");
  const auto report = alerts_.check_alerts(day(2025, 3, 28));
  ASSERT_EQ(report.alerts.size(), 1u);
  EXPECT_EQ(report.alerts[0].kind, "quarter_end");
  // Each failed check is reported under its own kind, and one failure does not keep the next check
  // from running or discard alerts already found.
  ASSERT_EQ(report.failures.size(), 2u);
  EXPECT_EQ(report.failures[0].kind, "missing_gaps");
  EXPECT_EQ(report.failures[1].kind, "pending_verifactu");
}

// The dismissal is a setting whose name ends in the alert's id, and that id contains the deadline.
// Dismissing 31 March therefore leaves the alert for 30 June alone, with no clean-up needed
// between quarters.
TEST_F(AlertTest, DatedDismissalLastsUntilTheNextDeadline) {
  alerts_.mark_dismissed("quarter_end_2025-03-31");
  EXPECT_EQ(config_->get("quarterly_alert_dismissed_quarter_end_2025-03-31"), true);
  EXPECT_TRUE(kinds(day(2025, 3, 28)).empty());
  EXPECT_EQ(kinds(day(2025, 6, 24)), std::vector<std::string>{"quarter_end"});
  // Written to the file, so a new store sees it.
  SecureConfig reread("secure_config.json", nullptr);
  EXPECT_EQ(reread.get("quarterly_alert_dismissed_quarter_end_2025-03-31"), true);
}

TEST_F(AlertTest, DismissedGapHidesThatGapOnlyANewGapShowsAgain) {
  add("A", "1", "2025-02-01");
  add("A", "3", "2025-02-02");
  add("A", "9", "2024-12-30");  // last year's numbers neither fill nor open gaps
  const auto first = alerts_.check_alerts(day(2025, 5, 1)).alerts;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].params.dump(), R"({"preview":"A: #2","count":1})");
  // A gap has no date to wait for, so its dismissal id must depend on the gaps themselves. That is
  // why it stays hidden on the following day as well.
  EXPECT_FALSE(first[0].deadline.has_value());
  alerts_.mark_dismissed(first[0].dismissal_id());
  EXPECT_TRUE(kinds(day(2025, 5, 1)).empty());
  EXPECT_TRUE(kinds(day(2025, 5, 2)).empty());

  // Number 5 leaves 4 missing next to 2, so the count becomes 2 and the id changes. The old
  // dismissal no longer matches and the alert returns.
  add("A", "5", "2025-02-03");
  const auto second = alerts_.check_alerts(day(2025, 5, 2)).alerts;
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].params["count"], 2);
  EXPECT_NE(second[0].dismissal_id(), first[0].dismissal_id());
}

// Without an issuer the numbers of both are pooled within series A: 1, 2 and 3 from X and 5 from Y
// leave 4 missing. Asked for X alone, the series is complete.
TEST_F(AlertTest, GapsOfOneIssuerOrOfAll) {
  for (const char* n : {"1", "2", "3"}) add("A", n, "2025-02-01", "X");
  add("A", "5", "2025-02-01", "Y");
  EXPECT_EQ(kinds(day(2025, 5, 1)), std::vector<std::string>{"missing_gaps"});
  EXPECT_TRUE(kinds(day(2025, 5, 1), "X").empty());
}

// Five waiting records give info and a sixth gives warning. The record with status Correcto is not
// counted, while the five from preproduction are.
TEST_F(AlertTest, PendingRecordsBySeverityAndDismissalOfThatSet) {
  for (int i = 0; i < 5; ++i) add("P", std::to_string(i + 1), "2025-02-01", "B1", "pending", "preproduction");
  add("P", "6", "2025-02-01", "B1", "Correcto");
  auto alert = alerts_.check_pending_verifactu();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->severity, "info");
  EXPECT_EQ(alert->params.dump(), R"({"count":5})");
  alerts_.mark_dismissed(alert->dismissal_id());
  EXPECT_TRUE(kinds(day(2025, 5, 1)).empty());

  add("P", "7", "2025-02-01", "B1", "pending");
  alert = alerts_.check_pending_verifactu();
  EXPECT_EQ(alert->severity, "warning");
  // The new record changes the set of waiting records, so its id differs from the dismissed one
  // and the alert is shown again.
  EXPECT_EQ(kinds(day(2025, 5, 1)), std::vector<std::string>{"pending_verifactu"});
}

}  // namespace
