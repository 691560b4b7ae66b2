#pragma once
// Meters operational uptime (local-compliance mode with an active issuer) on a monotonic
// clock and asks the event log for a periodic summary each time six hours have built up
// for the active issuer. The running total per issuer survives restarts in the store.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include "services/verifactu/event_written.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

// What the scheduler uses of the event log.
class SummaryEventLog {
 public:
  virtual ~SummaryEventLog() = default;
  virtual bool local_mode_active() = 0;
  virtual std::string resolve_issuer_nif() = 0;
  // A skip counts as written; may throw.
  virtual EventOutcome generate_periodic_summary(const std::string& reason) = 0;
};

// The per-issuer uptime bookkeeping row.
struct UptimeBookkeeping {
  std::int64_t accumulated_seconds = 0;
  std::string last_tick_iso;
};

class UptimeStore {
 public:
  virtual ~UptimeStore() = default;
  virtual std::optional<UptimeBookkeeping> get_uptime_bookkeeping(const std::string& issuer_nif) = 0;
  virtual void upsert_uptime_bookkeeping(const std::string& issuer_nif, std::int64_t accumulated_seconds,
                                         const std::string& last_tick_iso) = 0;
};

// One tick: skipped by a gate (not in local compliance, no active issuer), or counted for
// the active issuer with the time it added and whether a summary was written.
struct UptimeTick {
  enum class Skip { none, not_local_mode, no_active_issuer };
  Skip skipped = Skip::none;
  std::string issuer_nif;
  std::int64_t accumulated_seconds = 0;
  bool summary_fired = false;
  std::int64_t elapsed_seconds = 0;
  bool operator==(const UptimeTick&) const = default;
};
// A tick that failed: the store could not be read or written (the message says why).
enum class TickFailure { failed };

class EventSummaryScheduler {
 public:
  static constexpr int kTickSeconds = 60;
  static constexpr std::int64_t kPeriodSeconds = 21600;

  using MonotonicClock = std::function<double()>;  // seconds, never going back
  // The loop's interruptible wait: false when stop was requested before `interval` passed.
  using Wait = std::function<bool(std::stop_token, std::chrono::seconds interval)>;

  EventSummaryScheduler(std::shared_ptr<SummaryEventLog> event_log, std::shared_ptr<UptimeStore> storage,
                        std::optional<int> tick_seconds = std::nullopt, MonotonicClock clock = {}, Wait wait = {});
  ~EventSummaryScheduler();
  EventSummaryScheduler(const EventSummaryScheduler&) = delete;
  EventSummaryScheduler& operator=(const EventSummaryScheduler&) = delete;

  bool start();
  void stop();
  // One tick on the caller's thread; never throws.
  Outcome<UptimeTick, TickFailure> trigger_tick();

  bool is_running() const { return running_; }
  int tick_seconds() const { return tick_; }

 private:
  UptimeTick tick_once();
  void run_loop(std::stop_token token);

  std::shared_ptr<SummaryEventLog> event_log_;
  std::shared_ptr<UptimeStore> storage_;
  int tick_;
  MonotonicClock clock_;
  Wait wait_;
  bool running_ = false;
  std::mutex tick_mutex_;  // a direct tick and the loop's tick never interleave
  std::optional<double> last_tick_monotonic_;
  std::mutex ended_mutex_;
  std::condition_variable ended_cv_;
  bool loop_ended_ = true;
  std::jthread thread_;
};

}  // namespace nubelia
