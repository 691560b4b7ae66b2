#pragma once
// Pushes events into the page: "window.pyEvents && window.pyEvents.emit(channel, payload);".
// Events are dropped until the bound window's page has loaded; an emit never fails
// towards its caller.
#include <memory>
#include <mutex>
#include <string>

#include "api/page_window.h"
#include "api/serializers.h"

namespace nubelia::api {

class EventEmitter {
 public:
  explicit EventEmitter(std::shared_ptr<PageWindow> window = nullptr);

  // Attaches to a window (or to none); the readiness flag follows its loaded notification.
  void bind(std::shared_ptr<PageWindow> window);

  // Callers convert their payloads with to_jsonable first. (Qt defines `emit` as a macro;
  // it is set aside here so Qt sources can include this header.)
#pragma push_macro("emit")
#undef emit
  void emit(const std::string& channel, const Json& payload = Json()) const;
#pragma pop_macro("emit")

  // The exact script an emit runs.
  static std::string event_script(const std::string& channel, const Json& payload);

 private:
  // Shared with the loaded handler, which may fire after the emitter is gone.
  struct State {
    std::mutex lock;
    std::shared_ptr<PageWindow> window;
    bool loaded = false;
  };
  static void mark_loaded(const std::weak_ptr<State>& state, const PageWindow* window);
  void hook_loaded(const std::shared_ptr<PageWindow>& window);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace nubelia::api
