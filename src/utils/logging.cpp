#include "utils/logging.h"

#include <mutex>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace nubelia {
namespace {

constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S,%e - %n - %l - %v";

struct Sinks {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  bool err_on = true;
  std::mutex mu;
  Sinks() {
    err->set_pattern(kPattern);
    dist->add_sink(err);
  }
};

Sinks& sinks() {
  static Sinks s;
  return s;
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, s.dist);
  logger->set_pattern(kPattern);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

void add_log_file(const std::string& path) {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
  file->set_pattern(kPattern);
  s.dist->add_sink(file);
}

void set_log_to_stderr(bool enabled) {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  if (enabled == s.err_on) return;
  if (enabled)
    s.dist->add_sink(s.err);
  else
    s.dist->remove_sink(s.err);
  s.err_on = enabled;
}

void log_swallowed(spdlog::logger& log, const std::string& what) {
  try {
    throw;
  } catch (const std::exception& e) {
    log.warn("{} failed: {}", what, e.what());
  } catch (...) {
    log.warn("{} failed: unknown failure", what);
  }
}

}  // namespace nubelia
