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
#include "config/secure_config.h"

namespace nubelia {
class StorageService;
class BackgroundService;
}

namespace nubelia::api {

class AppApi {
 public:
  // Builds the services in their fixed order; a failure of a required one ends the
  // construction.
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

  // ---- core page methods: preferences, translations and application information ----
  Json get_app_info();
  Json get_translations(const Json& lang);
  Json get_responsible_declaration(const Json& lang);
  Json set_language(const Json& lang);
  Json set_theme(const Json& theme);

  Json get_invoice_template();
  Json set_invoice_template(const Json& name);

  // ---- dashboard ----
  Json get_dashboard_stats(const Json& year, const Json& month, const Json& quarter);

  // ---- submission queue ----
  Json get_queue_status();
  Json trigger_queue_now();
  Json toggle_background_service();

  // ---- entry password ----
  Json get_entry_password_status();
  Json set_entry_password(const Json& current_password, const Json& new_password);
  Json disable_entry_password(const Json& current_password);

  // ---- installation number ----
  Json get_hardware_id();

  // ---- service callbacks (handed to the services that report back to the page) ----
  void _on_background_status_change(const std::string& status, const Json& details);
  void _on_backup_complete(const Json& result);
  void _on_db_split_required(const Json& current_size_mb);
  void _on_db_split_complete(const Json& result);

  // Keeps a path inside an allowed folder: both are resolved (links, "..") first.
  static bool _path_within(const std::string& candidate, const std::string& root);

  std::string current_lang() const;

  std::shared_ptr<SecureConfig> secure_config() const { return _secure_config; }
  std::shared_ptr<StorageService> storage() const { return storage_service; }
  std::shared_ptr<BackgroundService> queue() const { return background_service; }

  // The certificate the queue starts with: the saved path when that file exists, else the
  // first ".p12" of "customer_certificates" in the working folder, else the configured one.
  std::string _find_certificate_path();

 private:
  void register_core_methods();
  void set_current_lang(const std::string& lang);

  Json _translations;
  Json _verifactu_config;
  std::string _app_version;
  std::shared_ptr<SecureConfig> _secure_config;
  std::shared_ptr<StorageService> storage_service;
  std::shared_ptr<BackgroundService> background_service;

  MethodRegistry registry_;
  mutable std::mutex emitter_lock_;  // the emitter is replaced once, from the main thread
  std::shared_ptr<EventEmitter> emitter_;
  std::shared_ptr<WindowHost> window_host_;
  std::atomic<bool> shut_down_{false};
  mutable std::mutex lang_lock_;
  std::string current_lang_ = "es";
};

// The declaration text as the page shows it: strict UTF-8, line ends made "\n", nothing
// else changed. Throws std::runtime_error for text that is not UTF-8.
std::string read_declaration_text(const std::string& path);

}  // namespace nubelia::api
