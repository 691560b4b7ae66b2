/*
 * Checks how the bridge object quits, how it answers a page call that names its emitter setter,
 * and how path_within compares paths. The fixture points the app data folder at a temporary
 * directory before a test body builds its bridge object and clears that override afterwards. A
 * fake window host stands between the bridge and real windows: it lists three ids, records the
 * destroyed ones and can throw for a chosen one.
 */
#include "api/app_api.h"

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "config/data_folders.h"
#include "config/secure_config.h"
#include "support/test_support.h"
#include "utils/logging.h"

namespace nubelia::api {
namespace {

class FakeHost : public WindowHost {
 public:
  std::vector<std::uint64_t> windows{1, 2, 3};
  std::vector<std::uint64_t> destroyed;
  std::uint64_t refuse = 0;
  std::vector<std::uint64_t> open_windows() override { return windows; }
  void destroy_window(std::uint64_t id) override {
    // The throw comes before the push_back, so a refused window is missing from destroyed. The ids
    // start at 1, so the default 0 refuses none.
    if (id == refuse) throw std::runtime_error("cannot");
    destroyed.push_back(id);
  }
};

// Each test gets its own data folder and settings store.
class AppApiLifecycle : public ::testing::Test {
 protected:
  void SetUp() override { set_app_data_dir_override(dir_.path()); }
  void TearDown() override { set_app_data_dir_override(std::nullopt); }
  test::TempDir dir_;
};

TEST_F(AppApiLifecycle, QuitDestroysEveryWindowEvenWhenOneRefuses) {
  set_log_to_stderr(false);
  AppApi api(nullptr, OutsidePeers::loopback(), DataFolders::moved_to(dir_.path()));
  auto host = std::make_shared<FakeHost>();
  host->refuse = 2;
  api.set_window_host(host);
  auto out = api.call("quit_app", Json::array());
  EXPECT_EQ(out.result, (Json{{"ok", true}}));
  // Window 2 throws between 1 and 3, so finding 3 here shows that the loop goes on after an
  // exception.
  EXPECT_EQ(host->destroyed, (std::vector<std::uint64_t>{1, 3}));
  set_log_to_stderr(true);
}

TEST_F(AppApiLifecycle, QuitWithoutAWindowHostAnswersOk) {
  AppApi api(nullptr, OutsidePeers::loopback(), DataFolders::moved_to(dir_.path()));
  EXPECT_EQ(api.quit_app(), (Json{{"ok", true}}));
}

TEST_F(AppApiLifecycle, ThePageCannotReplaceTheEmitter) {
  set_log_to_stderr(false);
  AppApi api(nullptr, OutsidePeers::loopback(), DataFolders::moved_to(dir_.path()));
  auto before = api.emitter();
  auto out = api.call("bind_emitter", Json::array({Json::object()}));
  // The call must come back unresolved, not resolved with an error.
  EXPECT_FALSE(out.resolved);
  EXPECT_EQ(api.emitter(), before);
  set_log_to_stderr(true);
}

TEST(PathWithin, ResolvesLinksAndDotDotBeforeComparing) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "allowed" / "sub");
  fs::create_directories(dir / "secret");
  // The link's text lies under allowed but its target does not, so comparing plain text would
  // wrongly accept it.
  fs::create_directory_symlink(dir / "secret", dir / "allowed" / "link");
  auto root = (dir / "allowed").string();
  struct Case {
    std::string candidate;
    bool within;
  } cases[] = {
      {(dir / "allowed" / "sub" / "f.pdf").string(), true},
      {root, true},
      {root + "/", true},
      {(dir / "allowed" / ".." / "secret" / "f.pdf").string(), false},
      {(dir / "allowed" / "link" / "f.pdf").string(), false},
      {(dir / "allowedx" / "f.pdf").string(), false},
      {"relative/f.pdf", false},
  };
  // None of the f.pdf files exists, so path_within must cope with a missing last part. The
  // allowedx case catches a bare prefix comparison.
  for (const auto& c : cases) EXPECT_EQ(path_within(c.candidate, root), c.within) << c.candidate;
}

}  // namespace
}  // namespace nubelia::api
