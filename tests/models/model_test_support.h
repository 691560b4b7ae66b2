#pragma once
// Small helpers for the record tests: a captured logger and a fixed clock.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>
#include <vector>

#include "models/value_readers.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace nubelia::test {

// Collects what one logger writes while the object lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name)
      : logger_(get_logger(logger_name)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_pattern("%l - %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    std::erase(sinks, sink_);
  }
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    for (auto& l : out)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Drives the system clock to a fixed UTC instant while the object lives.
class FixedClock {
 public:
  explicit FixedClock(SysTime t) {
    set_clock_for_tests([t] { return t; });
  }
  ~FixedClock() { set_clock_for_tests({}); }
};

inline SysTime utc(int y, unsigned m, unsigned d, int h, int mi, int s = 0, long us = 0) {
  return SysTime{date::sys_days{date::year{y} / m / d}.time_since_epoch() + std::chrono::hours(h) +
                 std::chrono::minutes(mi) + std::chrono::seconds(s) + Micros(us)};
}

inline LocalDateTime local(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0, long us = 0) {
  return LocalDateTime{date::local_days{date::year{y} / m / d}.time_since_epoch() + std::chrono::hours(h) +
                       std::chrono::minutes(mi) + std::chrono::seconds(s) + Micros(us)};
}

// Keys of a dictionary, in order.
inline std::vector<std::string> keys_of(const Dict& d) {
  std::vector<std::string> out;
  for (auto& [k, v] : d.items()) out.push_back(k);
  return out;
}

}  // namespace nubelia::test
