// The idle-time schedule, driven by a hand-moved clock and a short pause.
#include <condition_variable>
#include <mutex>

#include "services/backup/backup_fixture.h"
#include "support/log_capture.h"

using namespace nubelia;
using namespace nubelia::test;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// Waits (without timing anything) until `count` backups were reported.
class Reports {
 public:
  // Adding and notifying under the mutex means a waiter either sees the new count in its check or
  // is already waiting when the notify comes, so no report is missed.
  void add(const BackupMade& r) {
    std::lock_guard lock(m_);
    seen_.push_back(r);
    cv_.notify_all();
  }
  // The count is the total since this object was made, not the number of new reports: a second
  // wait asks for 2. It returns at once if that many are in already, and false after 30 real
  // seconds, whatever the test clock says.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() >= count; });
  }
  std::size_t size() {
    std::lock_guard lock(m_);
    return seen_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<BackupMade> seen_;
};

}  // namespace

// Each row asks should_idle_backup directly, at a moment built by moving the clock, so no result
// depends on thread timing.
TEST_F(BackupTest, IdleDecisionTable) {
  struct Row {
    const char* what;
    bool busy;
    // No value means that the row makes no backup at all.
    std::optional<minutes> backup_ago;  // a backup made this long before the decision
    minutes idle;                       // time since the last activity
    bool expected;
  };
  const std::vector<Row> rows = {
      {"fresh, idle 29 min", false, std::nullopt, minutes(29), false},
      {"fresh, idle 30 min", false, std::nullopt, minutes(30), true},
      {"busy", true, std::nullopt, minutes(600), false},
      {"backup 11h59 ago", false, minutes(719), minutes(600), false},
      {"backup 12h ago", false, minutes(720), minutes(600), true},
      {"backup 12h ago, idle 10 min", false, minutes(720), minutes(10), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto backups = make_backups(hooks());
    // Starting sets the limits of 30 idle minutes and 12 hours; stopping at once keeps the loop
    // from making a backup of its own while the clock is moved.
    backups.schedule->start_idle_backup(30, 12, {});
    backups.schedule->stop_scheduled_backups();
    const auto start = clock.now();
    if (row.backup_ago) {
      ASSERT_TRUE(backups.maker->create_backup(false).ok());
      // The two advances add up to backup_ago: for 719 and 600 the activity is recorded 119
      // minutes after the backup, then 600 idle minutes follow. A row's idle time must not exceed
      // its backup_ago, or this step would move the clock backwards.
      clock.advance(*row.backup_ago - row.idle);
      backups.schedule->record_activity();
      clock.advance(row.idle);
    } else {
      clock.advance(row.idle);
    }
    // Set after the start, which would clear the mark again.
    if (row.busy) backups.schedule->set_busy(true);
    EXPECT_EQ(backups.schedule->should_idle_backup(), row.expected);
    clock.set(start);
  }
}

TEST_F(BackupTest, LoopBacksUpOnceIdleAndWaitsTheMinimumInterval) {
  Reports reports;
  *uploads = false;
  const auto backups = make_backups(hooks());
  backups.schedule->start_idle_backup(30, 12, backup_notice([&](const BackupMade& r) { reports.add(r); }));
  EXPECT_TRUE(backups.schedule->get_backup_status()["scheduler_running"].get<bool>());
  clock.advance(minutes(29));
  EXPECT_FALSE(backups.schedule->should_idle_backup());
  clock.advance(minutes(1));
  // The clock has to stand still until this report is in, because the hours that follow are
  // counted from the time of this backup.
  ASSERT_TRUE(reports.wait_for(1));
  // The next idle backup waits twelve hours, however idle the application is.
  clock.advance(hours(11));
  EXPECT_FALSE(backups.schedule->should_idle_backup());
  clock.advance(hours(1));
  ASSERT_TRUE(reports.wait_for(2));
  backups.schedule->stop_scheduled_backups();
  EXPECT_FALSE(backups.schedule->get_backup_status()["scheduler_running"].get<bool>());
  // Read after the stop, so a surplus backup made by the loop would show up here as a third
  // report.
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(BackupTest, StatusRecord) {
  const auto backups = make_backups(hooks());
  EXPECT_EQ(backups.schedule->get_backup_status(), Json({{"last_backup", nullptr},
                                                         {"is_busy", false},
                                                         {"idle_minutes", nullptr},
                                                         {"scheduler_running", false},
                                                         {"clock_moved", false},
                                                         {"clock_message", nullptr},
                                                         {"last_error", nullptr}}));
  // With no backup made yet, one is due at once.
  EXPECT_TRUE(backups.schedule->should_backup());
  backups.schedule->set_busy(true);
  backups.schedule->start_idle_backup(30, 12, {});
  clock.advance(seconds(90));
  Json status = backups.schedule->get_backup_status();
  // 90 seconds count as one whole minute; the rest is dropped.
  EXPECT_EQ(status["idle_minutes"], 1);
  EXPECT_FALSE(status["is_busy"].get<bool>());  // start clears the mark
  ASSERT_TRUE(backups.maker->force_backup(false).ok());
  EXPECT_FALSE(backups.schedule->should_backup());
  // Due again at exactly 24 hours, the limit itself included.
  clock.advance(hours(24));
  EXPECT_TRUE(backups.schedule->should_backup());
  EXPECT_TRUE(backups.schedule->get_backup_status()["last_backup"].is_string());

  LogCapture log("services.backup_service");
  backups.schedule->stop_scheduled_backups();
  // Stopping again when nothing runs is allowed, and it logs its line a second time.
  backups.schedule->stop_scheduled_backups();
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "info - Scheduled backups stopped"), 2);
}

// The clock moved after the last backup and the last activity: a last backup ahead of the
// clock counts as due (the status says the clock moved), and the idle time never reads
// below zero but starts again from the moment the move is seen.
TEST_F(BackupTest, ClockMovesTable) {
  struct Row {
    const char* what;
    std::chrono::system_clock::duration move;  // after the backup and the last activity
    bool due;                                  // should_backup
    bool idle_due;                             // should_idle_backup, 30 idle minutes later
    bool clock_moved;
  };
  const std::vector<Row> rows = {
      {"a year back", -hours(24 * 365), true, true, true}, {"a day back", -hours(24), true, true, true},
      {"an hour back", -hours(1), true, true, true},       {"not moved", std::chrono::seconds(0), false, false, false},
      {"an hour ahead", hours(1), false, false, false},    {"a day ahead", hours(24), true, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The clock is not put back between rows; each row measures its move from the backup and the
    // activity it makes itself.
    const auto backups = make_backups(hooks());
    backups.schedule->start_idle_backup(30, 12, {});
    backups.schedule->stop_scheduled_backups();
    ASSERT_TRUE(backups.maker->create_backup(false).ok());
    backups.schedule->record_activity();
    clock.advance(row.move);

    EXPECT_EQ(backups.schedule->should_backup(), row.due);
    Json status = backups.schedule->get_backup_status();
    // A move ahead reads as idle time, 60 minutes for the hour and 1440 for the day; a move back
    // reads as 0.
    EXPECT_EQ(status["idle_minutes"], row.move > hours(0) ? row.move / minutes(1) : 0);
    EXPECT_EQ(status["clock_moved"], row.clock_moved);
    EXPECT_EQ(status["clock_message"].is_string(), row.clock_moved);
    clock.advance(minutes(30));
    // After an hour ahead the idle time is 90 minutes, but the backup is only 90 minutes old,
    // short of the 12 hours. After a move back the idle count restarted when the calls above saw
    // the move, so these 30 minutes are just enough.
    EXPECT_EQ(backups.schedule->should_idle_backup(), row.idle_due);
    EXPECT_EQ(backups.schedule->get_backup_status()["idle_minutes"],
              row.move > hours(0) ? row.move / minutes(1) + 30 : 30);

    // The next backup puts the schedule and the status right again.
    ASSERT_TRUE(backups.maker->create_backup(false).ok());
    EXPECT_FALSE(backups.schedule->should_backup());
    EXPECT_EQ(backups.schedule->get_backup_status()["clock_moved"], false);
  }
}

TEST_F(BackupTest, ZeroIdleMinutesBacksUpAtTheFirstDecisionAndAFailingBackupIsRetried) {
  Reports reports;
  const auto backups = make_backups(hooks());
  // With a limit of 0 minutes the backup is due without the clock being moved.
  backups.schedule->start_idle_backup(0, 12, backup_notice([&](const BackupMade& r) { reports.add(r); }));
  ASSERT_TRUE(reports.wait_for(1));
  backups.schedule->stop_scheduled_backups();

  // Without a database every attempt fails and leaves the last-backup time alone.
  const Backups failing =
      Backups::make((dir / "none" / "invoices.db").string(), "k", "https://127.0.0.1:9", backup_dir, hooks());
  LogCapture log("services.backup_service");
  failing.schedule->start_idle_backup(0, 12, {});
  // Polls for at most 30 real seconds (3000 times 10 ms) and leaves as soon as two failures are
  // logged.
  for (int i = 0; i < 3000; ++i) {
    const auto lines = log.lines();
    if (std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.rfind("error - Backup failed", 0) == 0; }) >= 2)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  failing.schedule->stop_scheduled_backups();
  const auto lines = log.lines();
  // The second failure is what proves the retry.
  EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("error - Backup failed", 0) == 0; }),
            2);
  // Since a failed attempt sets no last-backup time, the 12-hour interval does not hold back the
  // next one.
  EXPECT_TRUE(failing.schedule->get_backup_status()["last_backup"].is_null());
}
