// The real web view, offscreen: page calls through window.nubelia.api and events pushed
// into window.pyEvents.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <QWebEngineView>

#include "api/app_api.h"
#include "api/event_emitter.h"
#include "api/method_registry.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "integration/platform/qt_test_support.h"
#include "platform/gui.h"
#include "support/test_support.h"
#include "utils/json.h"
#include "utils/page_address.h"

// Qt's `emit` keyword would hide EventEmitter::emit; this file uses no Qt signals.
#undef emit

namespace nubelia::platform {
namespace {

using api::Args;

// Answers only once three calls are inside it at the same time, so the page's three
// calls resolve only when they really overlap (a serialised bridge would leave them
// waiting until the guard answers "alone").
class Meeting {
 public:
  // Each caller adds itself under the mutex and then waits, and the wait releases the mutex so
  // that the next caller can enter. With callers a, b and c, the first two sleep at counts 1 and
  // 2, and the third raises the count to 3 and wakes them.
  Json join(const Json& who) {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    // The count is never lowered, so a caller that wakes late still sees 3. If the 20 seconds run
    // out first, wait_for returns the predicate's last value, and the answer carries "met": false
    // instead of hanging.
    bool met = cv_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ >= 3; });
    return Json{{"who", who}, {"met", met}};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
};

// The "meet" handler keeps a reference to `meeting`, so the Meeting must outlive the registry and
// every call made through it; the tests declare it first for that reason.
api::MethodRegistry fixture_registry(Meeting& meeting) {
  api::MethodRegistry r;
  r.add({"echo", {api::text("a"), api::integer("b", 7)}, [](const Args& x) {
           return Json{{"ok", true}, {"args", x}};
         }});
  r.add({"meet", {api::text("who")}, [&meeting](const Args& x) { return meeting.join(x[0]); }});
  return r;
}

WindowOptions fixture_window(const std::string& page) {
  WindowOptions o;
  o.title = "fixture";
  o.url = path_to_file_url(test::fixture("shell/" + page));
  o.width = 400;
  o.height = 300;
  return o;
}

TEST(PageBridge, CallsResolveWithTheirOwnAnswersAndOverlap) {
  auto& gui = Gui::instance();
  Meeting meeting;
  auto registry = fixture_registry(meeting);
  auto* window = gui.create_window(fixture_window("bridge_page.html"), std::make_shared<test::RegistryCalls>(registry));
  auto results = test::page_value(window->view()->page(), "JSON.stringify(window.results)");
  ASSERT_TRUE(results.is_array()) << "the page's calls never resolved";
  EXPECT_EQ(results[0], (Json{{"ok", true}, {"args", {"x", 2}}}));
  // All three must say "met": true; calls run one after another would leave the first waiting
  // alone until its time ran out.
  EXPECT_EQ(results[1], (Json{{"who", "a"}, {"met", true}}));
  EXPECT_EQ(results[2], (Json{{"who", "b"}, {"met", true}}));
  EXPECT_EQ(results[3], (Json{{"who", "c"}, {"met", true}}));
  EXPECT_NE(results[4]["rejected"].get<std::string>().find("missing required argument"), std::string::npos);
  EXPECT_EQ(results[5]["kind"], "UnknownMethod");
  gui.destroy_window(window->id());
  // The Gui instance is shared by the tests, so a window still listed here would also count in the
  // next test's wait for an empty list.
  test::spin_until([&] { return gui.open_windows().empty(); });
}

TEST(PageBridge, EmittedEventsReachThePageOnceItHasLoaded) {
  auto& gui = Gui::instance();
  Meeting meeting;
  auto registry = fixture_registry(meeting);
  auto* window = gui.create_window(fixture_window("bridge_page.html"), std::make_shared<test::RegistryCalls>(registry));
  auto page_window = std::make_shared<WebPageWindow>(window);
  api::EventEmitter emitter(page_window);
  // A missing answer from loaded_already counts as not loaded, so nothing is emitted until the
  // window definitely reports its page as loaded.
  ASSERT_TRUE(test::spin_until([&] { return page_window->loaded_already().value_or(false); }));
  emitter.emit("language:changed", Json{{"lang", "ca"}, {"note", "caf\xC3\xA9"}});
  emitter.emit("theme:changed");
  // Gives null until both events are recorded, so a list holding just the first cannot come out of
  // it.
  auto events =
      test::page_value(window->view()->page(), "window.events.length >= 2 ? JSON.stringify(window.events) : null");
  ASSERT_TRUE(events.is_array());
  EXPECT_EQ(events[0], (Json{"language:changed", {{"lang", "ca"}, {"note", "caf\xC3\xA9"}}}));
  // An event emitted without a payload reaches the page with an empty object, not null.
  EXPECT_EQ(events[1], (Json{"theme:changed", Json::object()}));
  gui.destroy_window(window->id());
  test::spin_until([&] { return gui.open_windows().empty(); });
}

TEST(PageBridge, TheBridgeObjectAnswersThePage) {
  test::TempDir dir;
  set_app_data_dir_override(dir.path());
  {
    // The inner block drops this test's hold on the bridge before the data folder override is
    // cleared and the temporary folder goes.
    auto& gui = Gui::instance();
    auto bridge = std::make_shared<api::AppApi>(nullptr, nubelia::api::OutsidePeers::loopback(),
                                                DataFolders::moved_to(dir.path()));
    auto* window = gui.create_window(fixture_window("app_page.html"), bridge);
    auto results = test::page_value(window->view()->page(), "JSON.stringify(window.results)");
    ASSERT_TRUE(results.is_array()) << "the page's calls never resolved";
    // The expected values come from calling the same bridge object directly, so a difference
    // points to the path between page and bridge.
    EXPECT_EQ(results[0], bridge->call("get_app_info", Json::array()).result);
    EXPECT_EQ(results[1], bridge->call("get_translations", Json::array({"en"})).result);
    EXPECT_EQ(results[2], bridge->call("get_translations", Json::array({"es"})).result);
    EXPECT_EQ(results[3], bridge->call("get_hardware_id", Json::array()).result);
    auto expected = bridge->call("get_dashboard_stats", Json::array({2025, 3, nullptr})).result;
    // The two calls run at different moments, so this field may differ and is removed from both
    // sides; its presence is asserted first because erasing would hide its absence.
    ASSERT_TRUE(results[4].contains("generated_at"));
    results[4].erase("generated_at");
    expected.erase("generated_at");
    EXPECT_EQ(results[4], expected);
    gui.destroy_window(window->id());
    test::spin_until([&] { return gui.open_windows().empty(); });
    gui.wait_for_calls(5000);
  }
  set_app_data_dir_override(std::nullopt);
}

}  // namespace
}  // namespace nubelia::platform
