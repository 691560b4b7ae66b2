#pragma once
// Small helpers for the record tests: a captured logger and a fixed clock.
#include <memory>
#include <string>
#include <vector>

#include "models/value_readers.h"
#include "support/log_capture.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace nubelia::test {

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
inline std::vector<std::string> keys_of(const Json& d) {
  std::vector<std::string> out;
  for (auto& [k, v] : d.items()) out.push_back(k);
  return out;
}

}  // namespace nubelia::test
