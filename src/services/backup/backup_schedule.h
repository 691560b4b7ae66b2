#pragma once
// The idle-time schedule: one loop thread that has the backup maker make a backup when
// nothing is marked busy, the application has been left alone long enough and the last
// backup is old enough; and the status the backup card shows.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "services/backup/backup_maker.h"
#include "services/backup/backup_state.h"
#include "utils/json.h"

namespace nubelia {

// Said by the status once the clock was seen behind the last backup or the last activity.
inline constexpr const char* kBackupClockMovedText =
    "The clock was set back behind the last backup or the last activity; a backup counts as due and the "
    "idle time starts again from now";

class BackupSchedule {
 public:
  static constexpr int kDefaultBackupIntervalHours = 24;

  // Backups are made by `maker`; the clock, the busy mark and the record of the last backup
  // and activity are the state's. The pause between two decisions is hooks.idle_poll.
  BackupSchedule(std::shared_ptr<BackupState> state, std::shared_ptr<BackupMaker> maker);
  // Stops the idle loop and waits for any backup it is running.
  ~BackupSchedule();
  BackupSchedule(const BackupSchedule&) = delete;
  BackupSchedule& operator=(const BackupSchedule&) = delete;

  // Stops a loop already running, then starts a new one; `on_complete` becomes the maker's
  // notice of every backup made (none: none is told).
  void start_idle_backup(int idle_minutes = 30, int min_backup_interval_hours = 12,
                         std::shared_ptr<BackupMadeNotice> on_complete = {});
  void record_activity();
  void set_busy(bool busy);
  // Waits at most 5 s for the loop; one still running a backup ends after it.
  void stop_scheduled_backups();
  // last_backup, is_busy, idle_minutes (never below 0), scheduler_running; then
  // clock_moved and clock_message (the clock was seen behind the last backup or activity)
  // and last_error (why the last backup failed, null after a success).
  Json get_backup_status() const;
  bool should_idle_backup() const;
  bool should_backup() const;

 private:
  using TimePoint = BackupState::TimePoint;
  // The caller holds `record` locked.
  static bool backup_in_future(BackupState::Record& record, TimePoint t);
  static void settle_activity(BackupState::Record& record, TimePoint t);
  void idle_loop(std::stop_token stop);

  const std::shared_ptr<BackupState> state_;
  const std::shared_ptr<BackupMaker> maker_;

  mutable std::mutex limits_mutex_;  // guards the three below
  std::chrono::minutes idle_threshold_{30};
  std::chrono::hours min_backup_interval_{12};
  std::chrono::hours backup_interval_{kDefaultBackupIntervalHours};

  mutable std::mutex loop_mutex_;  // guards loop_, loop_done_ and lingering_
  std::jthread loop_;
  std::shared_future<void> loop_done_;   // ready once the loop has returned
  std::vector<std::jthread> lingering_;  // loops that outlived stop's wait; joined at the end
  std::mutex wait_mutex_;                // the loop's pause
  std::condition_variable_any loop_wake_;
};

}  // namespace nubelia
