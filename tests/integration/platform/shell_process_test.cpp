// The executable itself, run as a child process offscreen: exit codes, logs, --dev.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/test_support.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;

// A private copy of the executable, so the folder beside it (web/dist) belongs to the
// test, with private settings, data and log folders.
class ShellProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = fs::current_path() / "nubelia";
    ASSERT_TRUE(fs::exists(built)) << "the nubelia executable was not built at " << built;
    fs::create_directories(dir_ / "app");
    fs::create_directories(dir_ / "logs");
    fs::create_directories(dir_ / "home");
    fs::copy_file(built, dir_ / "app" / "nubelia");
    fs::permissions(dir_ / "app" / "nubelia", fs::perms::owner_all, fs::perm_options::add);
  }

  void install_page(const std::string& fixture_page, const std::string& entry = "index.html") {
    fs::create_directories(dir_ / "app" / "web" / "dist");
    fs::copy_file(test::fixture("shell/" + fixture_page), dir_ / "app" / "web" / "dist" / entry,
                  fs::copy_options::overwrite_existing);
  }

  test::ProcessResult run(std::vector<std::string> extra_env = {}, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"env", "TEMP=" + (dir_ / "logs").string(), "HOME=" + (dir_ / "home").string(),
                                     "XDG_DATA_HOME=" + (dir_ / "home" / "data").string(),
                                     "XDG_CONFIG_HOME=" + (dir_ / "home" / "config").string(),
                                     // A data folder of its own: a start takes the folder's lock, and
                                     // the tests beside this one start the application too.
                                     "NUBELIA_DATA_DIR=" + (dir_ / "app-data").string(), "QT_QPA_PLATFORM=offscreen",
                                     "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu"};
    argv.insert(argv.end(), extra_env.begin(), extra_env.end());
    argv.push_back((dir_ / "app" / "nubelia").string());
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv, std::chrono::seconds(120));
  }

  std::string diag_log() { return test::read_file(dir_ / "logs" / "nubelia_react_diag.log"); }
  std::string app_log() { return test::read_file(dir_ / "logs" / "nubelia_react.log"); }

  test::TempDir dir_;
};

TEST_F(ShellProcess, WithoutAPageBundleItEndsWithCode1AndNamesTheCandidates) {
  auto data = dir_ / "data";
  auto r = run({"NUBELIA_DATA_DIR=" + data.string()});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The message stands alone on the standard error stream: one line, nothing from the web
  // engine before it, nothing after it.
  auto err = r.err;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  EXPECT_EQ(err.find('\n'), std::string::npos) << r.err;
  EXPECT_EQ(err.rfind("The page bundle was not found", 0), 0u) << r.err;
  EXPECT_NE(err.find("separate component, built apart and not included in this repository"), std::string::npos)
      << r.err;
  // The folder beside the executable is the last candidate tried, and each place is named once.
  auto beside = "'" + (dir_ / "app" / "web" / "dist" / "index.html").string() + "'";
  EXPECT_NE(err.find("Looked in: ['"), std::string::npos) << r.err;
  EXPECT_NE(err.find(beside + "]"), std::string::npos) << r.err;
  EXPECT_EQ(err.find(beside), err.rfind(beside)) << r.err;
  // Nothing was created for the user before the start ended: no data folder, no settings.
  EXPECT_FALSE(fs::exists(data)) << "the start created " << data;
  EXPECT_FALSE(fs::exists(dir_ / "home" / "data")) << "the start created the default data folder";
  EXPECT_NE(app_log().find("The page bundle was not found"), std::string::npos);
  auto diag = diag_log();
  EXPECT_NE(diag.find("Nubelia (React) starting"), std::string::npos);
  EXPECT_NE(diag.find("main() entered"), std::string::npos);
  EXPECT_NE(diag.find("dev_mode=False"), std::string::npos);
}

TEST_F(ShellProcess, ThePagesQuitCommandEndsTheLoopWithCode0) {
  install_page("quit_page.html");
  auto r = run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto diag = diag_log();
  EXPECT_NE(diag.find("main window created, bound emitter\n"), std::string::npos) << diag;
  EXPECT_NE(diag.find("startup event hooks dispatched to daemon thread\n"), std::string::npos) << diag;
  EXPECT_NE(diag.find("GUI loop returned normally"), std::string::npos) << diag;
}

TEST_F(ShellProcess, AMissingWebViewComponentEndsWithCode2) {
  install_page("quit_page.html");
  auto r = run({"QTWEBENGINEPROCESS_PATH=" + (dir_ / "no-such-QtWebEngineProcess").string()});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(app_log().find("WebEngine component is not installed"), std::string::npos);
}

TEST_F(ShellProcess, DevModeLoadsThePageFromTheLocalDevelopmentServer) {
  // No bundle beside the executable: --dev must not look for one.
  httplib::Server server;
  std::vector<std::string> requested;
  std::mutex mu;
  auto page = test::read_file(test::fixture("shell/quit_page.html"));
  server.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard guard(mu);
      requested.push_back(req.path);
    }
    res.set_content(page, "text/html");
  });
  ASSERT_TRUE(server.bind_to_port("127.0.0.1", 5173)) << "port 5173 is taken on 127.0.0.1";
  std::thread serving([&] { server.listen_after_bind(); });
  auto r = run({}, {"--dev"});
  server.stop();
  serving.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::lock_guard guard(mu);
  EXPECT_NE(std::find(requested.begin(), requested.end(), "/index.html"), requested.end());
  EXPECT_NE(diag_log().find("url=http://localhost:5173/index.html"), std::string::npos);
}

}  // namespace
}  // namespace nubelia
