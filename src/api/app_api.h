#pragma once
// The bridge object: builds and owns the services, answers every page method (one source
// file per family: app_api_core.cpp, ...), turns service reports into page events and
// shuts the services down once.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "api/event_emitter.h"
#include "api/method_registry.h"
#include "api/page_window.h"
#include "api/serializers.h"

namespace nubelia::api {

class AppApi {
 public:
  AppApi();
  ~AppApi();
  AppApi(const AppApi&) = delete;
  AppApi& operator=(const AppApi&) = delete;

  // Every page method, by name. The shell's web channel calls only `call`.
  const MethodRegistry& registry() const { return registry_; }
  CallOutcome call(const std::string& method, const Json& args) const { return dispatch(registry_, method, args); }

  // ---- lifecycle ----
  void bind_emitter(std::shared_ptr<EventEmitter> emitter);
  Json quit_app();
  void shutdown();

  // The GUI's window list, for quit_app; set by the shell.
  void set_window_host(std::shared_ptr<WindowHost> host);

  std::shared_ptr<EventEmitter> emitter() const;

  // Keeps a path inside an allowed folder: both are resolved (links, "..") first.
  static bool _path_within(const std::string& candidate, const std::string& root);

  std::string current_lang() const;

 private:
  void register_core_methods();

  MethodRegistry registry_;
  mutable std::mutex emitter_lock_;  // the emitter is replaced once, from the main thread
  std::shared_ptr<EventEmitter> emitter_;
  std::shared_ptr<WindowHost> window_host_;
  std::atomic<bool> shut_down_{false};
  mutable std::mutex lang_lock_;
  std::string current_lang_ = "es";
};

}  // namespace nubelia::api
