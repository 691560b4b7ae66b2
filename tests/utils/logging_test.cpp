// The application log's lines: "time - name - LEVEL - message", with the level names users
// search the log for.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "utils/logging.h"

namespace nubelia {
namespace {

// Formats a hand-made message directly, so no logger or sink has to be set up. A log_msg only
// views its texts, which is fine here because both arguments outlive the call.
std::string line_of(spdlog::level::level_enum level, const std::string& logger, const std::string& text) {
  const spdlog::details::log_msg msg(logger, level, text);
  spdlog::memory_buf_t out;
  log_line_formatter()->format(msg, out);
  return std::string(out.data(), out.size());
}

TEST(LogLine, NamesTheLevelInCapitalsAfterTheTimeAndTheLogger) {
  const struct {
    spdlog::level::level_enum level;
    const char* name;
  } rows[] = {
      {spdlog::level::debug, "DEBUG"}, {spdlog::level::info, "INFO"},         {spdlog::level::warn, "WARNING"},
      {spdlog::level::err, "ERROR"},   {spdlog::level::critical, "CRITICAL"},
  };
  for (const auto& row : rows) {
    const std::string line = line_of(row.level, "services.xml_service", "Main window failed");
    // regex_match has to cover the whole line, so extra text at either end fails. The time is
    // matched by shape only, as it changes with each run, and either line ending is accepted.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - services\.xml_service - )" +
                                                  std::string(row.name) + " - Main window failed\r?\n")))
        << line;
  }
}

}  // namespace
}  // namespace nubelia
