/*
 * Runs a background loop that waits one tick interval and calls trigger_tick, which wraps
 * tick_once and turns an exception into a failed outcome. tick_once adds the whole seconds since
 * the previous tick to the active issuer's stored total and takes one period off once a summary is
 * written. The loop's ticks and direct ones share the last clock reading under tick_mutex_;
 * loop_ended_ has its own mutex, so stop can wait for the loop while a tick holds the other. No
 * lock guards running_, so start and stop must not run at the same time.
 */
#include "services/verifactu/event_summary_scheduler.h"

#include <cmath>

#include "utils/json.h"
#include "utils/logging.h"
#include "utils/stop_wait.h"
#include "utils/timezone.h"

namespace nubelia {

namespace {

auto logger() { return get_logger("services.event_summary_scheduler"); }

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// An absent or zero tick length gives kTickSeconds, and an empty clock or wait gives the steady
// clock or wait_unless_stopped.
EventSummaryScheduler::EventSummaryScheduler(std::shared_ptr<SummaryEventLog> event_log,
                                             std::shared_ptr<UptimeStore> storage, std::optional<int> tick_seconds,
                                             MonotonicClock clock, Wait wait)
    : event_log_(std::move(event_log)),
      storage_(std::move(storage)),
      tick_(tick_seconds && *tick_seconds != 0 ? *tick_seconds : kTickSeconds),
      clock_(clock ? std::move(clock) : MonotonicClock(steady_seconds)),
      wait_(wait ? std::move(wait) : Wait(wait_unless_stopped)) {}

EventSummaryScheduler::~EventSummaryScheduler() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // Unlike stop, this waits without a bound, because the loop uses the members of this object
    // until it ends.
    thread_.join();
  }
}

bool EventSummaryScheduler::start() {
  if (running_) return false;
  // A thread of an earlier run that outlived stop's bound ends on its own stop request;
  // it is joined here so that only one ticks.
  if (thread_.joinable()) thread_.join();
  running_ = true;
  {
    std::lock_guard lock(tick_mutex_);
    // A fresh starting point, so the time between an earlier stop and this start is not counted as
    // uptime.
    last_tick_monotonic_ = clock_();
  }
  {
    std::lock_guard lock(ended_mutex_);
    // Cleared before the thread exists; otherwise stop could read the true left by an earlier run
    // and not wait at all.
    loop_ended_ = false;
  }
  thread_ = std::jthread([this](std::stop_token token) { run_loop(token); });
  logger()->info("EventSummaryScheduler started (tick={}s)", tick_);
  return true;
}

void EventSummaryScheduler::stop() {
  if (!running_) return;
  thread_.request_stop();
  running_ = false;
  {
    std::unique_lock lock(ended_mutex_);
    // The predicate covers a loop that ended before this wait began. After five seconds the thread
    // may still be in a tick; it stays joinable for the next start or the destructor.
    ended_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return loop_ended_; });
  }
  logger()->info("EventSummaryScheduler stopped");
}

void EventSummaryScheduler::run_loop(std::stop_token token) {
  while (!token.stop_requested()) {
    if (!wait_(token, std::chrono::seconds(tick_)) || token.stop_requested()) break;
    // A failed tick is logged where it failed; the next one tries again.
    trigger_tick().discard();
  }
  std::lock_guard lock(ended_mutex_);
  loop_ended_ = true;
  ended_cv_.notify_all();
}

Outcome<UptimeTick, TickFailure> EventSummaryScheduler::trigger_tick() {
  try {
    return tick_once();
  } catch (const std::exception& e) {
    logger()->error("EventSummaryScheduler tick failed: {}", e.what());
    return {TickFailure::failed, e.what()};
  }
}

UptimeTick EventSummaryScheduler::tick_once() {
  std::lock_guard lock(tick_mutex_);
  if (!event_log_->local_mode_active()) {
    // Moving the starting point at each gate keeps the skipped time from being charged to the
    // issuer when counting resumes.
    last_tick_monotonic_ = clock_();
    return {.skipped = UptimeTick::Skip::not_local_mode};
  }
  std::string nif = event_log_->resolve_issuer_nif();
  if (nif.empty()) {
    last_tick_monotonic_ = clock_();
    return {.skipped = UptimeTick::Skip::no_active_issuer};
  }
  double now = clock_();
  // Stays zero without an earlier reading. A difference of 60.9 seconds counts as 60, and a
  // negative one as 0.
  std::int64_t elapsed = 0;
  if (last_tick_monotonic_)
    elapsed = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(now - *last_tick_monotonic_)));
  last_tick_monotonic_ = now;

  std::optional<UptimeBookkeeping> row = storage_->get_uptime_bookkeeping(nif);
  std::int64_t accumulated = (row ? row->accumulated_seconds : 0) + elapsed;
  std::string last_tick_iso = to_iso(now_madrid());
  bool fired = false;
  // At most one period is taken off per tick: 21590 stored plus 60 elapsed is 21650, which leaves
  // 50 after a summary.
  if (accumulated >= kPeriodSeconds) {
    // Caught here and not in trigger_tick, so the upsert below still stores the time when the
    // summary throws.
    try {
      const EventOutcome result = event_log_->generate_periodic_summary("periodic_6h");
      // A summary that was not written keeps the time, so the next tick asks again.
      if (result) {
        accumulated -= kPeriodSeconds;
        fired = true;
      } else {
        logger()->warn("Periodic summary not written ({}); retaining accumulator",
                       result.code() == EventFailure::failure_event_pending ? std::string("no result")
                                                                            : Json(result.message()).dump());
      }
    } catch (const std::exception& e) {
      logger()->error("generate_periodic_summary failed; retaining accumulator: {}", e.what());
    }
  }
  storage_->upsert_uptime_bookkeeping(nif, accumulated, last_tick_iso);
  return {.issuer_nif = nif, .accumulated_seconds = accumulated, .summary_fired = fired, .elapsed_seconds = elapsed};
}

}  // namespace nubelia
