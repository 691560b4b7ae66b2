#pragma once
// Helpers shared by the tests: temporary folders, outside tools, fixture and schema paths.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace nubelia::test {

// A fresh folder below the system's temporary folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when it could not run or was killed by the time-out
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs argv[0] (looked up on PATH) with the arguments as given; no shell.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(60),
                          const std::string& stdin_text = {});

// Starts this test program again, not waited for, running only the (disabled) test
// `test_name` ("Suite.DISABLED_Name") with `extra_env` ("NAME=value") added to this
// process's environment; answers its process id (0 when it could not start).
int spawn_own_test(const std::string& test_name, const std::vector<std::string>& extra_env);

// Full path of a program on PATH, or nullopt.
std::optional<std::string> which(const std::string& program);

// The published schemas: NUBELIA_SCHEMA_DIR, else ../shared/schemas beside the project.
// nullopt when neither exists (tests then skip through NUBELIA_NEEDS).
std::optional<std::filesystem::path> schema_dir();
// The folder of AEAT's schemas (holding all.xsd), or nullopt.
std::optional<std::filesystem::path> aeat_schema_dir();

// True when the tests run under CI=true, where everything the checks need is installed.
bool running_in_ci();

// The line a skipped check prints when something from outside the repository is missing;
// the test script counts these lines and names them at the end of the run.
inline constexpr const char* kMissingMark = "missing for this check: ";

// tests/fixtures/<name>
std::filesystem::path fixture(const std::string& name);

std::string read_file(const std::filesystem::path& path);
// Every path below the folder, sorted: two listings show whether anything was written.
std::vector<std::string> files_below(const std::filesystem::path& folder);
void write_file(const std::filesystem::path& path, const std::string& content);

// The rows of a CSV file as Python's csv module reads them (a JSON list of lists; null when
// Python could not read it, which the call also reports as a test failure).
Json python_csv_rows(const std::filesystem::path& file, char delimiter = ',', const std::string& encoding = "utf-8");

// A free TCP port on 127.0.0.1.
int free_port();

}  // namespace nubelia::test

// A check that needs what the repository does not hold (the published schemas, a program of
// the install list). Without it the test is skipped with a line that says what is missing
// and what enables it; under CI=true, where all of it is present, the test fails instead.
#define NUBELIA_NEEDS(present, what, enable)                                      \
  if (present) {                                                                  \
  } else if (::nubelia::test::running_in_ci())                                    \
    FAIL() << ::nubelia::test::kMissingMark << (what) << " (" << (enable) << ")"; \
  else                                                                            \
    GTEST_SKIP() << ::nubelia::test::kMissingMark << (what) << " (" << (enable) << ")"
