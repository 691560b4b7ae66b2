/*
 * Delivers a channel and payload to the page by running a small script in the bound window, once
 * that window is known to have loaded. bind stores the window and clears the flag, hook_loaded has
 * it set at once or by a handler, and emit reads both under the same lock. Handlers hold the
 * shared state weakly, so a notification that arrives after the emitter is gone does nothing.
 */
#include "api/event_emitter.h"

#include <exception>
#include <typeinfo>

#include "utils/logging.h"

namespace nubelia::api {
namespace {

auto& log() {
  static auto logger = get_logger("api.event_emitter");
  return logger;
}

// Null, {}, [], "", false, 0 and 0.0 all count, and event_script sends {} for each. A listener
// therefore never receives a bare 0 or false: emitting 0 arrives as {}, while 5 arrives as 5.
bool counts_as_empty(const Json& payload) {
  if (payload.is_null()) return true;
  if (payload.is_object() || payload.is_array()) return payload.empty();
  if (payload.is_string()) return payload.get_ref<const std::string&>().empty();
  if (payload.is_boolean()) return !payload.get<bool>();
  if (payload.is_number_integer() || payload.is_number_unsigned()) return payload.get<std::int64_t>() == 0;
  if (payload.is_number_float()) return payload.get<double>() == 0.0;
  return false;
}

}  // namespace

EventEmitter::EventEmitter(std::shared_ptr<PageWindow> window) {
  if (window) bind(std::move(window));
}

void EventEmitter::bind(std::shared_ptr<PageWindow> window) {
  {
    // Window and flag change under one lock, so emit can't pair the new window with the old one's
    // loaded flag.
    std::lock_guard guard(state_->lock);
    state_->window = window;
    state_->loaded = false;
  }
  // Hooking takes the lock itself (the notification may already have fired).
  if (window) hook_loaded(window);
}

void EventEmitter::hook_loaded(const std::shared_ptr<PageWindow>& window) {
  try {
    if (!window->has_loaded_notification()) return;
    if (auto already = window->loaded_already(); already && *already) {
      mark_loaded(state_, window.get());
      return;
    }
    // The raw pointer serves only for the comparison in mark_loaded and is never dereferenced
    // there.
    const PageWindow* target = window.get();
    std::weak_ptr<State> weak = state_;
    try {
      window->on_loaded([weak, target] { mark_loaded(weak, target); });
    } catch (const std::exception& e) {
      log()->debug("EventEmitter: the window's loaded event did not accept the handler: {}", e.what());
    }
  } catch (const std::exception& e) {
    log()->debug("EventEmitter: could not hook window.events.loaded: {}", e.what());
  }
}

void EventEmitter::mark_loaded(const std::weak_ptr<State>& weak, const PageWindow* window) {
  auto state = weak.lock();
  if (!state) return;
  std::lock_guard guard(state->lock);
  // A handler left from an earlier window must not mark a later one as loaded.
  if (state->window.get() == window) state->loaded = true;
}

std::string EventEmitter::event_script(const std::string& channel, const Json& payload) {
  std::string payload_text = counts_as_empty(payload) ? "{}" : page_json(payload);
  std::string channel_text = page_json(Json(channel));
  return "window.pyEvents && window.pyEvents.emit(" + channel_text + ", " + payload_text + ");";
}

void EventEmitter::emit(const std::string& channel, const Json& payload) const {
  std::shared_ptr<PageWindow> window;
  bool loaded = false;
  {
    // Copied out so the script runs without the lock; the shared pointer keeps the window alive
    // meanwhile.
    std::lock_guard guard(state_->lock);
    window = state_->window;
    loaded = state_->loaded;
  }
  if (!window || !loaded) return;
  try {
    window->run_script(event_script(channel, payload));
  } catch (const std::exception& e) {
    log()->error("EventEmitter.emit failed (channel={})\n{}: {}", channel, typeid(e).name(), e.what());
  }
}

}  // namespace nubelia::api
