// The idle-time schedule: one loop thread that backs up when nothing is marked busy, the
// application has been left alone long enough and the last backup is old enough.
#include "services/backup/backup_schedule.h"

#include <utility>

#include "services/backup/backup_internal.h"
#include "utils/logging.h"

namespace nubelia {
using backup_detail::logger;

namespace {
constexpr std::chrono::seconds kStopWait{5};
}

BackupSchedule::BackupSchedule(std::shared_ptr<BackupState> state, std::shared_ptr<BackupMaker> maker)
    : state_(std::move(state)), maker_(std::move(maker)) {}

void BackupSchedule::start_idle_backup(int idle_minutes, int min_backup_interval_hours,
                                       std::shared_ptr<BackupMadeNotice> on_complete) {
  // One loop per schedule: a second start replaces the first rather than adding a thread.
  stop_scheduled_backups();
  {
    std::lock_guard guard(limits_mutex_);
    idle_threshold_ = std::chrono::minutes(idle_minutes);
    min_backup_interval_ = std::chrono::hours(min_backup_interval_hours);
  }
  maker_->set_on_backup_complete(std::move(on_complete));
  // The idle time starts now, with nothing marked busy.
  state_->set_busy(false);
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

void BackupSchedule::idle_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (should_idle_backup()) {
      logger()->info("Running idle-time backup...");
      maker_->create_backup(true).discard();  // reports through the completion notice
    }
    std::unique_lock lock(wait_mutex_);
    loop_wake_.wait_for(lock, stop, state_->hooks().idle_poll, [] { return false; });
  }
}

void BackupSchedule::stop_scheduled_backups() {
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

BackupSchedule::~BackupSchedule() {
  // Joined here, before the members a loop uses are destroyed: none outlives the schedule.
  std::lock_guard guard(loop_mutex_);
  lingering_.push_back(std::move(loop_));
  for (auto& t : lingering_) {
    t.request_stop();
    if (t.joinable()) t.join();
  }
}

void BackupSchedule::record_activity() { state_->record_activity(); }

void BackupSchedule::set_busy(bool busy) { state_->set_busy(busy); }

// A last backup that lies ahead of the clock was made while the clock ran ahead (or the
// clock was set back since): its age says nothing, so a backup counts as due rather than
// waiting until the clock catches up, which may be a year.
bool BackupSchedule::backup_in_future(BackupState::Record& record, TimePoint t) {
  if (!record.last_backup || *record.last_backup <= t) return false;
  record.clock_moved = true;
  return true;
}

// The same for the activity time: the idle time starts again at the moment the move is seen.
void BackupSchedule::settle_activity(BackupState::Record& record, TimePoint t) {
  if (!record.last_activity || *record.last_activity <= t) return;
  record.clock_moved = true;
  record.last_activity = t;
}

bool BackupSchedule::should_backup() const {
  std::unique_lock limits(limits_mutex_);
  const auto interval = backup_interval_;
  limits.unlock();
  const auto record = state_->record();
  const TimePoint t = state_->now();
  return !record->last_backup || backup_in_future(*record, t) || t - *record->last_backup >= interval;
}

bool BackupSchedule::should_idle_backup() const {
  if (state_->busy()) return false;
  std::unique_lock limits(limits_mutex_);
  const auto idle_threshold = idle_threshold_;
  const auto min_interval = min_backup_interval_;
  limits.unlock();
  const auto record = state_->record();
  const TimePoint t = state_->now();
  if (record->last_backup && !backup_in_future(*record, t) && t - *record->last_backup < min_interval) return false;
  settle_activity(*record, t);
  return t - record->last_activity.value_or(t) >= idle_threshold;
}

Json BackupSchedule::get_backup_status() const {
  Json status;
  {
    const auto record = state_->record();
    const TimePoint t = state_->now();
    (void)backup_in_future(*record, t);
    settle_activity(*record, t);
    status["last_backup"] = record->last_backup ? Json(backup_detail::local_iso(*record->last_backup)) : Json(nullptr);
    status["is_busy"] = state_->busy();
    status["idle_minutes"] =
        record->last_activity
            ? Json(std::chrono::duration_cast<std::chrono::minutes>(t - *record->last_activity).count())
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
  const auto record = state_->record();
  status["clock_moved"] = record->clock_moved;
  status["clock_message"] = record->clock_moved ? Json(kBackupClockMovedText) : Json(nullptr);
  status["last_error"] = record->last_error.empty() ? Json(nullptr) : Json(record->last_error);
  return status;
}

}  // namespace nubelia
