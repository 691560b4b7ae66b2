/*
 * Runs the login page's bridge on a settings store in a temporary folder: the starting language,
 * the password check, and the closing of the windows at the end of a login. Checking a password
 * leaves login_result empty; finish_login sets it, and does so before touching the windows, so the
 * outcome survives a window that will not close. A fake window host supplies those failures.
 */
#include "api/login_api.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "config/data_folders.h"
#include "services/security/entry_password.h"
#include "support/test_support.h"
#include "utils/logging.h"

namespace nubelia::api {
namespace {

class Windows : public WindowHost {
 public:
  std::vector<std::uint64_t> ids{1, 2};
  std::vector<std::uint64_t> destroyed;
  bool list_fails = false;
  std::vector<std::uint64_t> open_windows() override {
    if (list_fails) throw std::runtime_error("no list");
    return ids;
  }
  void destroy_window(std::uint64_t id) override {
    // Window 1 throws before it is noted, so a destroyed list of {2} proves that one stuck window
    // does not stop the next from being closed.
    if (id == 1) throw std::runtime_error("stuck");
    destroyed.push_back(id);
  }
};

class LoginApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the store is created, and lifted in TearDown so that later tests do not inherit
    // this folder.
    set_app_data_dir_override(dir_.path());
    store_ = std::make_shared<SecureConfig>("secure_config.json", nullptr);
  }
  void TearDown() override { set_app_data_dir_override(std::nullopt); }
  test::TempDir dir_;
  std::shared_ptr<SecureConfig> store_;
};

TEST_F(LoginApiTest, LanguageFromTheSettings) {
  struct Case {
    Json stored;
    // An unlisted code, a null and a number all fall back to "es" instead of failing the page's
    // first call.
    const char* lang;
  } cases[] = {{"en", "en"}, {"ca", "ca"}, {"fr", "es"}, {nullptr, "es"}, {42, "es"}};
  for (const auto& c : cases) {
    store_->set("language", c.stored);
    LoginApi login(store_, nullptr);
    EXPECT_EQ(login.call("get_initial_state", Json::array()).result, (Json{{"language", c.lang}}));
  }
  LoginApi no_store(std::shared_ptr<const SecureConfig>(), nullptr);
  EXPECT_EQ(no_store.get_initial_state(), (Json{{"language", "es"}}));
  EXPECT_EQ(no_store.verify_password("x"), (Json{{"ok", false}}));
}

TEST_F(LoginApiTest, VerifiesWithoutRecordingAResult) {
  ASSERT_TRUE(entry_password::set_password(store_.get(), "open sesame"));
  LoginApi login(store_, nullptr);
  EXPECT_EQ(login.call("verify_password", Json::array({"open sesame"})).result, (Json{{"ok", true}}));
  EXPECT_EQ(login.call("verify_password", Json::array({"wrong"})).result, (Json{{"ok", false}}));
  // A call without the password is answered like a wrong one, not rejected.
  EXPECT_EQ(login.call("verify_password", Json::array()).result, (Json{{"ok", false}}));
  EXPECT_FALSE(login.login_result().has_value());
}

TEST_F(LoginApiTest, AnUnverifiableRecordAnswersException) {
  set_log_to_stderr(false);
  // With zero iterations the record cannot be checked, and the added reason tells this apart from
  // a wrong password.
  store_->set("entry_password", Json{{"salt", "00"}, {"hash", "00"}, {"iterations", 0}});
  LoginApi login(store_, nullptr);
  EXPECT_EQ(login.verify_password("x"), (Json{{"ok", false}, {"reason", "exception"}}));
  set_log_to_stderr(true);
}

TEST_F(LoginApiTest, FinishLoginRecordsFirstThenDestroysEveryWindow) {
  set_log_to_stderr(false);
  auto windows = std::make_shared<Windows>();
  LoginApi login(store_, windows);
  EXPECT_EQ(login.call("finish_login", Json::array()).result, (Json{{"ok", true}, {"destroyed", true}}));
  EXPECT_EQ(login.login_result(), true);
  EXPECT_EQ(windows->destroyed, (std::vector<std::uint64_t>{2}));
  login.finish_login(false);
  EXPECT_EQ(login.login_result(), false);
  login.finish_login(Json::array());
  EXPECT_EQ(login.login_result(), false);

  // The result was false before this call, so reading true afterwards shows it was recorded even
  // though listing the windows threw.
  windows->list_fails = true;
  EXPECT_EQ(login.finish_login(true), (Json{{"ok", false}, {"reason", "destroy_failed"}, {"message", "no list"}}));
  EXPECT_EQ(login.login_result(), true);

  LoginApi without(store_, nullptr);
  EXPECT_EQ(without.finish_login(true), (Json{{"ok", true}, {"destroyed", false}}));
  EXPECT_EQ(without.login_result(), true);
  set_log_to_stderr(true);
}

}  // namespace
}  // namespace nubelia::api
