// The one-shot start-up hooks: the event log's start-up entry, then both chain checks (the
// invoice chain's from the last sound check on; the page's check is the whole one).
#include <gtest/gtest.h>

#include "api/api_test_support.h"
#include "api/app_api.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "platform/shell.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace nubelia::platform {
namespace {

class StartupHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_to_stderr(false);
    set_app_data_dir_override(dir_.path());
    bridge_ = std::make_unique<api::AppApi>(nullptr, nubelia::api::OutsidePeers::loopback(),
                                            DataFolders::moved_to(dir_.path()));
  }
  void TearDown() override {
    bridge_.reset();
    set_app_data_dir_override(std::nullopt);
    set_log_to_stderr(true);
  }
  test::TempDir dir_;
  std::unique_ptr<api::AppApi> bridge_;
};

TEST_F(StartupHooks, AFailedStartupEntryDoesNotStopTheChainChecks) {
  struct Case {
    bool fail_startup;
    std::vector<std::string> logged;
  } cases[] = {{false, {}}, {true, {"error - event_log_service.on_app_startup failed (non-fatal)\n"}}};
  for (const auto& c : cases) {
    auto log = std::make_shared<test::RecordingEventLog>();
    log->fail_startup = c.fail_startup;
    bridge_->attach_event_log(log, nullptr);
    test::LogCapture capture("__main__");
    run_startup_event_hooks(*bridge_);
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"on_app_startup", "facturacion at start", "eventos"}));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), c.logged.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.logged[i], 0), 0u) << lines[i];
  }
}

TEST_F(StartupHooks, WithoutAnEventLogNothingRunsAndNothingIsLogged) {
  test::LogCapture main_log("__main__");
  test::LogCapture api_log("api.app_api");
  bridge_->attach_event_log(nullptr, nullptr);
  run_startup_event_hooks(*bridge_);
  EXPECT_TRUE(main_log.lines().empty());
  EXPECT_TRUE(api_log.lines().empty());
}

}  // namespace
}  // namespace nubelia::platform
