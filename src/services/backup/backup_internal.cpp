// Helpers the backup use cases' files share.
#include "services/backup/backup_internal.h"

#include <cstdio>
#include <ctime>

#include "services/storage/database_file.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace nubelia::backup_detail {

std::shared_ptr<spdlog::logger> logger() { return get_logger("services.backup_service"); }

std::string local_text(std::chrono::system_clock::time_point t, const char* pattern) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm fields{};
  localtime_r(&secs, &fields);
  return strftime_text(fields, pattern);
}

std::string local_iso(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto micros = duration_cast<microseconds>(t - secs).count();
  std::string out = local_text(secs, "%Y-%m-%dT%H:%M:%S");
  if (micros != 0) {
    // Room for any long long, so the compiler can see nothing is cut (micros is below 10^6).
    char frac[24];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out;
}

std::string read_whole_file(const std::string& path) { return read_database_bytes(path); }

}  // namespace nubelia::backup_detail
