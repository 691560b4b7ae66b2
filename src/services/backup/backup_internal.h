#pragma once
// Helpers the backup use cases' files share.
#include <chrono>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace nubelia::backup_detail {

std::shared_ptr<spdlog::logger> logger();

// Local wall-clock text of `t` with a strftime pattern.
std::string local_text(std::chrono::system_clock::time_point t, const char* pattern);
// "YYYY-MM-DDTHH:MM:SS", then ".ffffff" unless the microseconds are zero.
std::string local_iso(std::chrono::system_clock::time_point t);

// The whole file as bytes; throws std::system_error naming the path.
std::string read_whole_file(const std::string& path);

}  // namespace nubelia::backup_detail
