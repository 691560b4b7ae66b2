#pragma once
// What the core needs of a window that shows a page: run a script in it and learn when
// its page has loaded. The Qt window implements it; tests use a recording one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nubelia::api {

class PageWindow {
 public:
  virtual ~PageWindow() = default;

  // Runs the script in the page. Callable from any thread; must not block once the GUI
  // loop has ended. Throws when the script cannot be run.
  virtual void run_script(const std::string& script) = 0;

  // Whether the window offers a loaded notification at all.
  virtual bool has_loaded_notification() const = 0;

  // Whether the page has already loaded; nullopt when the window cannot tell.
  virtual std::optional<bool> loaded_already() const = 0;

  // Calls the handler (on any thread) once the page has loaded. Throws when the
  // notification refuses the handler.
  virtual void on_loaded(std::function<void()> handler) = 0;
};

}  // namespace nubelia::api

namespace nubelia::api {

// The open windows of the GUI, as the bridge objects see them: a snapshot of the list and
// the destruction of one window, both callable from a page-call thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual std::vector<std::uint64_t> open_windows() = 0;
  // Throws when the window cannot be destroyed.
  virtual void destroy_window(std::uint64_t id) = 0;
};

}  // namespace nubelia::api
