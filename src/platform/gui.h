#pragma once
// The GUI facility: one QApplication per process, windows that can be listed and destroyed
// from any thread, and a GUI loop that can run more than once (login, then main window).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <QThreadPool>

#include "api/file_dialogs.h"
#include "api/page_window.h"
#include "platform/web_window.h"
#include "utils/json.h"

namespace nubelia::platform {

// True when the web-view component (QtWebEngineProcess) can be found.
bool web_view_component_available(std::string* where = nullptr);

class Gui : public api::WindowHost, public api::FileDialogs {
 public:
  // The process's facility; creates the QApplication on first use (main thread only).
  static Gui& instance();

  // Creates and shows a window; GUI thread only.
  WebWindow* create_window(const WindowOptions& options, CallHandler handler);

  // Runs the GUI loop until no window is left; answers the loop's result code. Developer
  // tools (the debug option) are switched on before the facility is first created, see
  // enable_developer_tools.
  int run();

  // Serves the web view's developer tools on 127.0.0.1:9222; call before instance().
  static void enable_developer_tools();

  std::vector<std::uint64_t> open_windows() override;
  void destroy_window(std::uint64_t id) override;

  // Qt's open dialog, modal to the window, run on the GUI thread; answers a list of paths
  // (empty when cancelled).
  Json open_file_dialog(std::uint64_t window, const std::vector<std::string>& file_types, bool allow_multiple,
                        const std::string& directory, const std::string& title) override;
  // Qt's save dialog, the same way; answers the chosen path (empty when cancelled).
  Json save_file_dialog(std::uint64_t window, const std::vector<std::string>& file_types,
                        const std::string& save_filename, const std::string& directory) override;
  // Qt's folder dialog; answers the chosen folder (empty when cancelled).
  Json folder_dialog(std::uint64_t window, const std::string& title) override;

  // Waits (bounded) for page calls still running; used at shutdown.
  void wait_for_calls(int msecs);

  QThreadPool* call_pool() { return &pool_; }

 private:
  Gui();
  // The open window with that id; throws "no such window".
  QPointer<WebWindow> window_of(std::uint64_t id);
  std::mutex lock_;
  std::map<std::uint64_t, QPointer<WebWindow>> windows_;
  std::uint64_t next_id_ = 1;
  QThreadPool pool_;
};

}  // namespace nubelia::platform
