#pragma once
// The machine's local wall clock, for the store's submission stamps and for the year and
// month a period query takes when none is given (the user's own calendar, not Madrid's).
#include <ctime>

#include "utils/timezone.h"

namespace nubelia::storage_detail {

inline LocalDateTime local_now() {
  const SysTime now = system_now();
  const auto whole = date::floor<std::chrono::seconds>(now);
  const std::time_t t = std::chrono::system_clock::to_time_t(whole);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  const date::local_days day = date::local_days{date::year{tm.tm_year + 1900} /
                                                static_cast<unsigned>(tm.tm_mon + 1) /
                                                static_cast<unsigned>(tm.tm_mday)};
  return LocalDateTime{day} + std::chrono::hours{tm.tm_hour} + std::chrono::minutes{tm.tm_min} +
         std::chrono::seconds{tm.tm_sec} + (now - whole);
}

}  // namespace nubelia::storage_detail
