#pragma once
// The interruptible wait of the background loops.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace nubelia {

// Waits `interval` unless a stop is requested first; true when the whole interval passed
// without one.
inline bool wait_unless_stopped(std::stop_token token, std::chrono::seconds interval) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  const bool stopped = cv.wait_for(lock, token, interval, [] { return false; });
  return !stopped && !token.stop_requested();
}

}  // namespace nubelia
