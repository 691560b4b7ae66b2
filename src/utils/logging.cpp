/*
 * Gives every logger made here the same distributing sink, which passes each line on to the error
 * stream and to the files added later. Because loggers hold that shared sink and not its outputs,
 * adding or removing an output reaches existing loggers at once. One mutex guards the setup calls;
 * writing a line does not take it.
 */
#include "utils/logging.h"

#include <mutex>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace nubelia {
namespace {

// `%*` is the level in the names users grep the log for ("ERROR", "WARNING", "INFO"), where
// spdlog's own `%l` writes them in lower case.
constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S,%e - %n - %* - %v";

// spdlog clones a formatter together with its custom flags, so clone() must return a working copy.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

struct Sinks {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  // Whether `err` is currently in `dist`; changed together with it under `mu`.
  bool err_on = true;
  std::mutex mu;
  Sinks() {
    err->set_formatter(log_line_formatter());
    dist->add_sink(err);
  }
};

// Built on first use, so a logger requested during static initialization finds it ready.
Sinks& sinks() {
  static Sinks s;
  return s;
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& s = sinks();
  // Held from lookup to registration: spdlog throws when a name is registered twice, which two
  // threads asking at once could otherwise cause.
  std::lock_guard lock(s.mu);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, s.dist);
  logger->set_formatter(log_line_formatter());
  logger->set_level(spdlog::level::info);
  // The same level as the threshold above, so each line written is flushed at once.
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

void add_log_file(const std::string& path) {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
  // The distributing sink leaves formatting to its outputs, so the file needs its own formatter
  // before it joins.
  file->set_formatter(log_line_formatter());
  s.dist->add_sink(file);
}

void set_log_to_stderr(bool enabled) {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  // Without this, enabling twice would add the sink twice and double each line.
  if (enabled == s.err_on) return;
  if (enabled)
    s.dist->add_sink(s.err);
  else
    s.dist->remove_sink(s.err);
  s.err_on = enabled;
}

std::unique_ptr<spdlog::formatter> log_line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be known before set_pattern, which compiles the pattern.
  formatter->add_flag<LevelName>('*').set_pattern(kPattern);
  return formatter;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    case spdlog::level::off:
    case spdlog::level::n_levels: break;
  }
  return "NOTSET";
}

void log_swallowed(spdlog::logger& log, const std::string& what) {
  try {
    // Rethrows the exception being handled to learn its type; with none active, this would
    // terminate the program.
    throw;
  } catch (const std::exception& e) {
    log.warn("{} failed: {}", what, e.what());
  } catch (...) {
    log.warn("{} failed: unknown failure", what);
  }
}

}  // namespace nubelia
