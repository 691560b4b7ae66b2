// The idle-time schedule: one loop thread that backs up when nothing is marked busy, the
// application has been left alone long enough and the last backup is old enough.
#include "services/backup/backup_service.h"

#include "services/backup/backup_internal.h"
#include "utils/logging.h"

namespace nubelia {
using backup_detail::logger;

namespace {
constexpr std::chrono::seconds kStopWait{5};
}

void BackupService::start_idle_backup(int idle_minutes, int min_backup_interval_hours,
                                      std::shared_ptr<BackupMadeNotice> on_complete) {
  // One loop per service: a second start replaces the first rather than adding a thread.
  stop_scheduled_backups();
  {
    std::lock_guard guard(state_mutex_);
    idle_threshold_ = std::chrono::minutes(idle_minutes);
    min_backup_interval_ = std::chrono::hours(min_backup_interval_hours);
    on_backup_complete_ = std::move(on_complete);
    last_activity_ = now();
  }
  busy_ = false;
  {
    std::lock_guard guard(loop_mutex_);
    auto done = std::make_shared<std::promise<void>>();
    loop_done_ = done->get_future().share();
    loop_ = std::jthread([this, done](std::stop_token stop) {
      try {
        idle_loop(stop);
      } catch (const std::exception&) {
        log_swallowed(*logger(), "The idle backup loop");
      }
      done->set_value();
    });
  }
  logger()->info("Idle backup started (idle: {}min, min interval: {}h)", idle_minutes, min_backup_interval_hours);
}

void BackupService::idle_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (should_idle_backup()) {
      logger()->info("Running idle-time backup...");
      create_backup(true).discard();  // reports through the completion notice
    }
    std::unique_lock lock(wait_mutex_);
    loop_wake_.wait_for(lock, stop, hooks_.idle_poll, [] { return false; });
  }
}

void BackupService::stop_scheduled_backups() {
  std::lock_guard guard(loop_mutex_);
  if (loop_.joinable()) {
    loop_.request_stop();  // ends a pause at once
    if (loop_done_.wait_for(kStopWait) == std::future_status::ready) {
      loop_.join();
    } else {
      // Still inside a backup: it finishes, then the loop ends; joined at destruction.
      lingering_.push_back(std::move(loop_));
    }
    loop_ = std::jthread();
  }
  logger()->info("Scheduled backups stopped");
}

BackupService::~BackupService() {
  // Joined here, before the members a loop uses are destroyed: none outlives the service.
  std::lock_guard guard(loop_mutex_);
  lingering_.push_back(std::move(loop_));
  for (auto& t : lingering_) {
    t.request_stop();
    if (t.joinable()) t.join();
  }
}

void BackupService::record_activity() {
  std::lock_guard guard(state_mutex_);
  last_activity_ = now();
}

void BackupService::set_busy(bool busy) {
  busy_ = busy;
  if (!busy) record_activity();
}

BackupResult BackupService::force_backup(bool upload) {
  logger()->info("Force backup requested");
  // Marked busy while it runs, so the idle loop starts none of its own meanwhile; the mark
  // goes however the backup ends.
  set_busy(true);
  struct BusyMark {
    BackupService& service;
    ~BusyMark() {
      try {
        service.set_busy(false);
      } catch (const std::exception&) {
        log_swallowed(*logger(), "Clearing the busy mark");
      }
    }
  } mark{*this};
  return create_backup(upload);
}

// A last backup that lies ahead of the clock was made while the clock ran ahead (or the
// clock was set back since): its age says nothing, so a backup counts as due rather than
// waiting until the clock catches up, which may be a year.
bool BackupService::backup_in_future(TimePoint t) const {
  if (!last_backup_ || *last_backup_ <= t) return false;
  clock_moved_ = true;
  return true;
}

// The same for the activity time: the idle time starts again at the moment the move is seen.
void BackupService::settle_activity(TimePoint t) const {
  if (!last_activity_ || *last_activity_ <= t) return;
  clock_moved_ = true;
  last_activity_ = t;
}

bool BackupService::should_backup() const {
  std::lock_guard guard(state_mutex_);
  const TimePoint t = now();
  return !last_backup_ || backup_in_future(t) || t - *last_backup_ >= backup_interval_;
}

bool BackupService::should_idle_backup() const {
  if (busy_) return false;
  std::lock_guard guard(state_mutex_);
  const TimePoint t = now();
  if (last_backup_ && !backup_in_future(t) && t - *last_backup_ < min_backup_interval_) return false;
  settle_activity(t);
  return t - last_activity_.value_or(t) >= idle_threshold_;
}

Json BackupService::get_backup_status() const {
  Json status;
  {
    std::lock_guard guard(state_mutex_);
    const TimePoint t = now();
    (void)backup_in_future(t);
    settle_activity(t);
    status["last_backup"] = last_backup_ ? Json(backup_detail::local_iso(*last_backup_)) : Json(nullptr);
    status["is_busy"] = busy_.load();
    status["idle_minutes"] = last_activity_
                                 ? Json(std::chrono::duration_cast<std::chrono::minutes>(t - *last_activity_).count())
                                 : Json(nullptr);
  }
  bool running = false;
  {
    std::lock_guard guard(loop_mutex_);
    running = loop_.joinable() && loop_done_.valid() &&
              loop_done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }
  status["scheduler_running"] = running;
  // After the keys of the older record, so that its readers find it as it was.
  std::lock_guard guard(state_mutex_);
  status["clock_moved"] = clock_moved_;
  status["clock_message"] = clock_moved_ ? Json(kBackupClockMovedText) : Json(nullptr);
  status["last_error"] = last_error_.empty() ? Json(nullptr) : Json(last_error_);
  return status;
}

}  // namespace nubelia
