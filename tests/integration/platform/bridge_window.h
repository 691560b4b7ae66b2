#pragma once
// The real bridge object over a fresh data folder, behind a real web-view window (offscreen)
// whose page calls it over the web channel and receives its events, as the shell wires
// them: the window's calls go to the bridge, and the bridge's emitter is bound to the window.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <QWebEngineView>

#include "api/app_api.h"
#include "api/event_emitter.h"
#include "integration/platform/qt_test_support.h"
#include "platform/gui.h"
#include "services/documents/pdf_renderer.h"
#include "support/app_data_support.h"
#include "support/test_support.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/page_address.h"

namespace nubelia::test {

class BridgeWindow {
 public:
  // The bridge objects it opens print their PDFs with `renderer` (none: every PDF is refused).
  explicit BridgeWindow(std::shared_ptr<PdfRenderer> renderer = nullptr) : renderer_(std::move(renderer)) {}

  // Opens the fixture page `page` (of the shell fixtures) on a new bridge object; call
  // after the settings the bridge reads at construction are in place. `wire`, when given,
  // runs once the emitter is bound and before the page has loaded, as the shell's steps do.
  void open(const std::string& page,
            const std::function<void(const std::shared_ptr<api::AppApi>&, api::PageWindow&)>& wire = {}) {
    auto& gui = platform::Gui::instance();
    bridge_ = std::make_shared<api::AppApi>(renderer_, nubelia::api::OutsidePeers::loopback(), DataFolders::resolve());
    platform::WindowOptions o;
    o.title = "fixture";
    o.url = path_to_file_url(fixture("shell/" + page));
    o.width = 400;
    o.height = 300;
    window_ = gui.create_window(o, bridge_);
    page_window_ = std::make_shared<platform::WebPageWindow>(window_);
    bridge_->bind_emitter(std::make_shared<api::EventEmitter>(page_window_));
    if (wire) wire(bridge_, *page_window_);
    ASSERT_TRUE(spin_until([&] { return page_window_->loaded_already().value_or(false); })) << page << " never loaded";
  }

  // Closes the window and waits for page calls still running, then lets the bridge go.
  void close() {
    if (!window_) return;
    auto& gui = platform::Gui::instance();
    gui.destroy_window(window_->id());
    spin_until([&] { return gui.open_windows().empty(); });
    gui.wait_for_calls(30000);
    window_ = nullptr;
    bridge_.reset();
  }

  ~BridgeWindow() { close(); }

  api::AppApi& bridge() { return *bridge_; }

  // Gives the bridge the GUI's windows and native file dialogs, as the shell does.
  void use_native_dialogs() {
    auto& gui = platform::Gui::instance();
    bridge_->set_window_host(std::shared_ptr<api::WindowHost>(&gui, [](api::WindowHost*) {}));
    bridge_->set_file_dialogs(std::shared_ptr<api::FileDialogs>(&gui, [](api::FileDialogs*) {}));
  }

  // Has the call-sequence page make `calls` ([[method, [args...]], ...]) one after the
  // other; answers their answers in order (null when the page never finished).
  Json run_calls(const Json& calls) {
    window_->view()->page()->runJavaScript(
        QString::fromStdString("window.answers = null; window.run_calls(" + calls.dump() + "); null;"));
    return page_value(window_->view()->page(), "JSON.stringify(window.answers)");
  }

  // The payloads of the events the page has received on `channel`, once there are `count`
  // of them (null when they never came).
  Json events_on(const std::string& channel, size_t count = 1) {
    const std::string c = Json(channel).dump();
    return page_value(window_->view()->page(),
                      "(function () { var got = window.events.filter(function (e) { return e[0] === " + c +
                          "; }).map(function (e) { return e[1]; }); return got.length >= " + std::to_string(count) +
                          " ? JSON.stringify(got) : null; })()");
  }

 private:
  std::shared_ptr<PdfRenderer> renderer_;
  std::shared_ptr<api::AppApi> bridge_;
  platform::WebWindow* window_ = nullptr;
  std::shared_ptr<platform::WebPageWindow> page_window_;
};

// A test of page calls that open the real native file dialogs: the call-sequence page on a
// fresh data folder, its bridge reaching the GUI's windows and dialogs.
class NativeDialogPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_to_stderr(false);
    page_.open("call_sequence_page.html");
    page_.use_native_dialogs();
  }
  void TearDown() override {
    page_.close();
    set_log_to_stderr(true);
  }
  ScopedAppDataDir data_;
  BridgeWindow page_;
};

}  // namespace nubelia::test
