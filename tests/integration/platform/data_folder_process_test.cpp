// The real executable on one data folder: a second start while the first runs is refused
// with its own exit code and a message (also on another folder whose database file is the
// first one's under another name), a first instance killed with SIGKILL does not block
// the next start, and an empty or foreign database file is refused at start and left as it
// is, with nothing created.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/data_folder_start.h"
#include "support/other_file_names.h"
#include "support/test_support.h"

extern char** environ;

namespace nubelia {
namespace {

namespace fs = std::filesystem;

class DataFolderProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto built = fs::current_path() / "nubelia";
    ASSERT_TRUE(fs::exists(built)) << "the nubelia executable was not built at " << built;
    for (auto sub : {"app/web/dist", "logs", "home", "appdata/data"}) fs::create_directories(dir_ / sub);
    fs::copy_file(built, dir_ / "app" / "nubelia");
  }

  void page(const std::string& fixture_page) {
    fs::copy_file(test::fixture("shell/" + fixture_page), dir_ / "app" / "web" / "dist" / "index.html",
                  fs::copy_options::overwrite_existing);
  }

  // A page that stays open until the process is killed.
  void open_page() { test::write_file(dir_ / "app" / "web" / "dist" / "index.html", "<!doctype html><p>open</p>"); }

  // The application on the folders in `app_data` (by default the test's own).
  std::vector<std::string> command(const fs::path& app_data = {}) const {
    return {"env",
            "TEMP=" + (dir_ / "logs").string(),
            "HOME=" + (dir_ / "home").string(),
            "NUBELIA_DATA_DIR=" + (app_data.empty() ? dir_ / "appdata" : app_data).string(),
            "QT_QPA_PLATFORM=offscreen",
            "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu",
            (dir_ / "app" / "nubelia").string()};
  }

  test::ProcessResult run(const fs::path& app_data = {}) {
    return test::run_process(command(app_data), std::chrono::seconds(120));
  }

  // Starts an instance without waiting for it; answers its process id.
  pid_t start() {
    std::vector<std::string> args = command();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const std::string env = test::which("env").value_or("/usr/bin/env");
    EXPECT_EQ(posix_spawn(&pid, env.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
  }

  fs::path data() const { return dir_ / "appdata" / "data"; }
  std::string diag() { return fs::exists(log_file("diag")) ? test::read_file(log_file("diag")) : ""; }
  fs::path log_file(const std::string& kind) const {
    return dir_ / "logs" / (kind == "diag" ? "nubelia_react_diag.log" : "nubelia_react.log");
  }

  test::TempDir dir_;
};

TEST_F(DataFolderProcess, ASecondStartIsRefusedAndAKilledFirstDoesNotBlock) {
  open_page();
  const pid_t first = start();
  // The first instance has taken the folder once its window is being made.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (diag().find("main window created") == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, WNOHANG), 0) << "the first instance ended on its own:\n" << diag();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(diag().find("main window created"), std::string::npos) << diag();

  const test::ProcessResult second = run();
  EXPECT_EQ(second.exit_code, api::kExitDataFolderInUse) << second.err;
  EXPECT_NE(second.err.find("in use by another running Nubelia (process " + std::to_string(first) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_NE(test::read_file(log_file("app")).find("in use by another running Nubelia"), std::string::npos);

  // A start on another folder whose database file is the first one's under another name is
  // refused the same way; the first laid its store down after it took the folder.
  for (const test::OtherFileName& name : test::other_file_names()) {
    SCOPED_TRACE(name.what);
    const fs::path other = dir_ / (std::string("other ") + name.what);
    fs::create_directories(other / "data");
    name.make(data() / "invoices.db", other / "data" / "invoices.db");
    const test::ProcessResult refused = run(other);
    EXPECT_EQ(refused.exit_code, api::kExitDataFolderInUse) << refused.err;
    EXPECT_NE(refused.err.find("The data folder " + fs::weakly_canonical(other / "data").string() +
                               " is in use by another running Nubelia"),
              std::string::npos)
        << refused.err;
  }

  ::kill(first, SIGKILL);
  int status = 0;
  waitpid(first, &status, 0);
  page("quit_page.html");
  const test::ProcessResult third = run();
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_TRUE(fs::exists(data() / "invoices.db"));
}

TEST_F(DataFolderProcess, AnUnusableDatabaseFileEndsTheStartAndIsLeftAsItIs) {
  struct Row {
    const char* what;
    std::string content;
  };
  const std::vector<Row> rows = {{"empty", ""}, {"not a database", "not a database at all"}};
  page("quit_page.html");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path db = data() / "invoices.db";
    test::write_file(db, row.content);
    std::vector<std::string> before = test::files_below(dir_ / "appdata");
    std::erase(before, (data() / ".nubelia.lock").string());
    const test::ProcessResult r = run();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("The database file " + db.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("restore a backup"), std::string::npos) << r.err;
    EXPECT_NE(test::read_file(log_file("app")).find("The database file " + db.string()), std::string::npos);
    EXPECT_EQ(diag().find("main window created"), std::string::npos);
    EXPECT_EQ(test::read_file(db), row.content);
    // Nothing was made in the data folder but the lock file.
    std::vector<std::string> after = test::files_below(dir_ / "appdata");
    std::erase(after, (data() / ".nubelia.lock").string());
    EXPECT_EQ(after, before);
    fs::remove(log_file("diag"));
  }
}

// A data folder on a file system that refuses locks: the start ends with the folder and the
// reason, as the other refusals do, and nothing is made there.
TEST_F(DataFolderProcess, AFileSystemWithoutLocksEndsTheStartWithItsReason) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no library can be preloaded before the sanitizer's";
#endif
  const fs::path shim = fs::current_path() / "libno_locks_shim.so";
  ASSERT_TRUE(fs::exists(shim)) << "the lock-refusing library was not built at " << shim;
  page("quit_page.html");
  std::vector<std::string> args = command();
  args.insert(args.begin() + 1, "LD_PRELOAD=" + shim.string());
  const test::ProcessResult r = test::run_process(args, std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string said = "The data folder " + fs::weakly_canonical(data()).string() +
                           " cannot be used: the file system offers no locks; one process per data folder "
                           "cannot be guaranteed there";
  EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Start-up failed"), std::string::npos) << r.err;
  EXPECT_NE(test::read_file(log_file("app")).find(said), std::string::npos);
  EXPECT_EQ(diag().find("main window created"), std::string::npos);
  EXPECT_FALSE(fs::exists(data() / "invoices.db"));
}

}  // namespace
}  // namespace nubelia
