// The entry-password gate in the real executable: the login window's bridge accepts the
// right password and refuses a wrong one; its own failures never lock the user out.
#include <filesystem>

#include <gtest/gtest.h>

#include "config/data_folders.h"
#include "config/secure_config.h"
#include "services/security/entry_password.h"
#include "support/test_support.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;

// Each test gets its own copy of the program in a temporary tree, with pages, logs, home and data
// apart, so records and logs from one test cannot affect another.
class EntryGateProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = fs::current_path() / "nubelia";
    ASSERT_TRUE(fs::exists(built)) << "the nubelia executable was not built at " << built;
    for (auto sub : {"app/web/dist", "logs", "home", "data"}) fs::create_directories(dir_ / sub);
    fs::copy_file(built, dir_ / "app" / "nubelia");
    // The default main page lets a start that passes the gate finish by itself; without it run()
    // would wait for its time limit.
    install("quit_page.html", "index.html");
  }

  // Overwrites a page already there, so a test can replace the default one.
  void install(const std::string& fixture_page, const std::string& entry) {
    fs::copy_file(test::fixture("shell/" + fixture_page), dir_ / "app" / "web" / "dist" / entry,
                  fs::copy_options::overwrite_existing);
  }

  // A null record sets a real password through the service; any other value is written raw, which
  // lets a test plant a record that set_password would not produce.
  void store_record(const Json& record) {
    // Points this process at the folder that run() hands to the child as NUBELIA_DATA_DIR, so both
    // use the same configuration. The inner block ends the store's life before the override is
    // lifted.
    set_app_data_dir_override(dir_ / "data");
    {
      SecureConfig store("secure_config.json", nullptr);
      if (record.is_null()) {
        ASSERT_TRUE(entry_password::set_password(&store, "open sesame"));
      } else {
        ASSERT_TRUE(store.set("entry_password", record));
      }
    }
    set_app_data_dir_override(std::nullopt);
  }

  // The variables are set through env for the child alone. TEMP decides where the logs land, which
  // is where diag() and app_log() look, so those are read after run() returns.
  test::ProcessResult run() {
    return test::run_process({"env", "TEMP=" + (dir_ / "logs").string(), "HOME=" + (dir_ / "home").string(),
                              "NUBELIA_DATA_DIR=" + (dir_ / "data").string(), "QT_QPA_PLATFORM=offscreen",
                              "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu", (dir_ / "app" / "nubelia").string()},
                             std::chrono::seconds(120));
  }

  std::string diag() { return test::read_file(dir_ / "logs" / "nubelia_react_diag.log"); }
  std::string app_log() { return test::read_file(dir_ / "logs" / "nubelia_react.log"); }

  test::TempDir dir_;
};

TEST_F(EntryGateProcess, NoPasswordOpensTheMainWindowDirectly) {
  auto r = run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(diag().find("entry-password gate: no password set \xE2\x86\x92 boot"), std::string::npos);
  EXPECT_EQ(diag().find("_run_login_window"), std::string::npos);
}

TEST_F(EntryGateProcess, TheRightPasswordLetsStartUpGoOn) {
  store_record(nullptr);
  // Only the login page changes: index.html is still the quitting page, so once the password is
  // accepted the main window opens and the run ends with code 0.
  install("login_ok.html", "login.html");
  auto r = run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(diag().find("_run_login_window: login_result=True"), std::string::npos) << diag();
  EXPECT_NE(diag().find("GUI loop returned normally"), std::string::npos) << diag();
}

TEST_F(EntryGateProcess, AWrongPasswordEndsWithCode1) {
  store_record(nullptr);
  install("login_wrong.html", "login.html");
  auto r = run();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(diag().find("_run_login_window: login_result=False"), std::string::npos) << diag();
  EXPECT_NE(diag().find("entry-password gate not passed \xE2\x80\x94 exiting"), std::string::npos);
  // The exit code alone would not show this: the main window must not have been created at any
  // point before the refusal.
  EXPECT_EQ(diag().find("main window created"), std::string::npos);
}

// A password is stored but no login.html is installed, so it cannot be asked for, and the start
// must end with code 1 instead of going on to the main window.
TEST_F(EntryGateProcess, AMissingLoginPageFailsClosed) {
  store_record(nullptr);
  auto r = run();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(app_log().find("Login bundle not built \xE2\x80\x94 failing closed"), std::string::npos);
}

TEST_F(EntryGateProcess, ARecordThatCanNeverVerifyDoesNotLockTheUserOut) {
  // The salt is not hexadecimal, so no password could match this record. No login page is
  // installed either, and the test above shows that needing one would give code 1; code 0
  // therefore means the gate was passed without asking.
  store_record(Json{{"salt", "not hex"}, {"hash", "abcd"}, {"iterations", 200000}});
  auto r = run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(app_log().find("Stored entry password record is corrupt"), std::string::npos);
}

}  // namespace
}  // namespace nubelia
