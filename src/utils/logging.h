#pragma once
// One named logger per module, named after its path ("services.xml_service").
// Lines read "time - name - LEVEL - message". Until the shell adds its files, loggers
// write to the standard error stream.
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

namespace nubelia {

std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// A level as the log lines name it: "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL".
std::string_view level_name(spdlog::level::level_enum level);

// What every sink writes a line with: "time - name - LEVEL - message".
std::unique_ptr<spdlog::formatter> log_line_formatter();

// Adds a file every logger (existing and future) also writes to.
void add_log_file(const std::string& path);

// Stops writing to the standard error stream (tests that want a quiet run).
void set_log_to_stderr(bool enabled);

// Called inside a catch block whose failure the caller goes on without: logs "<what>
// failed: <the exception's text>" as a warning, so nothing is swallowed unseen.
void log_swallowed(spdlog::logger& log, const std::string& what);

}  // namespace nubelia
