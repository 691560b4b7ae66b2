/*
 * Drives EventEmitter against a fake page window that records the scripts it is given. Binding a
 * window either finds it already loaded or leaves a handler with it, and emit reaches the page
 * only once one of these has marked it loaded. The tests therefore set the window's flags before
 * building the emitter, then call fire() to play the page's load and read what was recorded.
 */
#include "api/event_emitter.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace nubelia::api {
namespace {

// A window that records scripts and lets the test fire its loaded notification.
class RecordingWindow : public PageWindow {
 public:
  bool notification = true;
  bool already = false;
  bool refuse_handler = false;
  bool fail_scripts = false;
  std::vector<std::string> scripts;
  std::function<void()> handler;

  void run_script(const std::string& script) override {
    if (fail_scripts) throw std::runtime_error("page threw");
    scripts.push_back(script);
  }
  bool has_loaded_notification() const override { return notification; }
  std::optional<bool> loaded_already() const override { return already; }
  void on_loaded(std::function<void()> h) override {
    // Throws before storing, so a refused registration leaves handler empty.
    if (refuse_handler) throw std::runtime_error("refused");
    handler = std::move(h);
  }
  void fire() {
    // An emitter that found the page loaded registers nothing, and calling an empty std::function
    // would throw.
    if (handler) handler();
  }
};

TEST(EventEmitter, ScriptHasTheFixedShape) {
  EXPECT_EQ(EventEmitter::event_script("language:changed", Json{{"lang", "ca"}}),
            "window.pyEvents && window.pyEvents.emit(\"language:changed\", {\"lang\": \"ca\"});");
  // Null, empty containers, an empty text, zero and false all become {}, so a payload of plain 0
  // does not reach the page as 0.
  for (const Json& empty : {Json(), Json::object(), Json::array(), Json(""), Json(0), Json(false)})
    EXPECT_EQ(EventEmitter::event_script("x", empty), "window.pyEvents && window.pyEvents.emit(\"x\", {});");
  EXPECT_EQ(EventEmitter::event_script("x", Json{{"t", "\xC3\xA9"}}),
            "window.pyEvents && window.pyEvents.emit(\"x\", {\"t\": \"\\u00e9\"});");
}

TEST(EventEmitter, DropsEventsUntilThePageHasLoaded) {
  EventEmitter unbound;
  unbound.emit("theme:changed", Json{{"theme", "dark"}});  // nothing to reach, nothing thrown

  auto window = std::make_shared<RecordingWindow>();
  EventEmitter emitter(window);
  emitter.emit("a", Json{{"n", 1}});
  EXPECT_TRUE(window->scripts.empty());
  window->fire();
  emitter.emit("b", Json{{"n", 2}});
  // One script, not two: "a" was dropped while waiting, not queued for replay on load.
  ASSERT_EQ(window->scripts.size(), 1u);
  EXPECT_NE(window->scripts[0].find("\"b\""), std::string::npos);
}

TEST(EventEmitter, AWindowAlreadyLoadedIsReadyAtOnce) {
  auto window = std::make_shared<RecordingWindow>();
  window->already = true;
  EventEmitter emitter(window);
  emitter.emit("a");
  EXPECT_EQ(window->scripts.size(), 1u);
  EXPECT_FALSE(window->handler);
}

TEST(EventEmitter, WindowsWithoutAUsableNotificationStayWaiting) {
  for (bool refuse : {false, true}) {
    auto window = std::make_shared<RecordingWindow>();
    // With false the window offers no notification; with true it offers one but on_loaded throws,
    // which the constructor must absorb.
    window->notification = refuse;
    window->refuse_handler = refuse;
    EventEmitter emitter(window);
    emitter.emit("a");
    EXPECT_TRUE(window->scripts.empty());
  }
}

TEST(EventEmitter, AFailingScriptIsSwallowedAndTheNextEmitWorks) {
  auto window = std::make_shared<RecordingWindow>();
  window->already = true;
  EventEmitter emitter(window);
  window->fail_scripts = true;
  EXPECT_NO_THROW(emitter.emit("a"));
  window->fail_scripts = false;
  emitter.emit("b");
  EXPECT_EQ(window->scripts.size(), 1u);
}

TEST(EventEmitter, RebindingWaitsForTheNewWindowAndIgnoresTheOldOnesHandler) {
  auto first = std::make_shared<RecordingWindow>();
  auto second = std::make_shared<RecordingWindow>();
  EventEmitter emitter(first);
  emitter.bind(second);
  // The first window still holds its handler after the rebind; firing it must not mark the second
  // as loaded.
  first->fire();
  emitter.emit("a");
  EXPECT_TRUE(second->scripts.empty());
  second->fire();
  emitter.emit("a");
  EXPECT_EQ(second->scripts.size(), 1u);
}

TEST(EventEmitter, AHandlerFiringAfterTheEmitterIsGoneIsHarmless) {
  auto window = std::make_shared<RecordingWindow>();
  { EventEmitter emitter(window); }
  // The window outlives the emitter and still holds its handler, so the callback must not touch
  // the destroyed object.
  EXPECT_NO_THROW(window->fire());
}

}  // namespace
}  // namespace nubelia::api
