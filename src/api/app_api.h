#pragma once
// The bridge object: builds and owns the services, answers every page method (one source
// file per family: app_api_core.cpp, ...), turns service reports into page events and
// shuts the services down once.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/bridge_event_log.h"
#include "api/event_emitter.h"
#include "api/file_dialogs.h"
#include "api/method_registry.h"
#include "api/page_paths.h"
#include "api/page_values.h"
#include "api/page_window.h"
#include "api/serializers.h"
#include "config/secure_config.h"
#include "models/verifactu.h"

namespace nubelia {
class StorageService;
class BackgroundService;
class HashService;
class XMLService;
class InvoiceService;
class EventSummaryScheduler;
}

namespace nubelia::api {

class AppApi {
 public:
  // The largest budget total turned into a simplified invoice (F2) without the user's
  // confirmation; a total of exactly this amount passes.
  static constexpr double F2_TICKET_LIMIT = 400.0;
  // Caps of one invoice form template, far above a real one (a form of 200 lines is about
  // 100 KB, 5 levels deep, some 60 names in its widest object); `bytes` counts its name and
  // its form's JSON text on one line. A save over one is refused.
  static constexpr JsonLimits TEMPLATE_LIMITS{512u << 10, 16, 256, 50000};
  // The templates' store file: a save that would make it longer is refused; a longer file is
  // not read (it counts as unreadable, so no change replaces it).
  static constexpr std::uintmax_t TEMPLATE_STORE_MAX_BYTES = 4u << 20;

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
  Json verify_integrity_chains();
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

  // ---- invoice form option lists (app_api_options.cpp) ----
  Json get_allowed_invoice_types();
  Json get_clave_regimen_options();
  Json get_shipping_channel_options();
  Json get_emitter_source_options();

  // ---- logo (app_api_logo.cpp) ----
  Json pick_image_file(const Json& dialog_title);
  Json get_saved_logo_path();
  Json set_saved_logo_path(const Json& path);
  Json get_logo_preview(const Json& path);

  // The platform's native dialogs, for the picker methods; set by the shell.
  void set_file_dialogs(std::shared_ptr<FileDialogs> dialogs);
  // Either may be empty (no GUI yet, or a test without one).
  std::shared_ptr<FileDialogs> file_dialogs() const { return file_dialogs_; }
  std::shared_ptr<WindowHost> window_host() const { return window_host_; }
  // What the native save dialog answered to this page: a page method that opens the save
  // dialog notes its answer here, so that page_destination() (api/page_paths.h) honours it.
  SaveDialogAnswers& save_dialog_answers() const { return save_dialog_answers_; }

  // ---- service callbacks (handed to the services that report back to the page) ----
  void _on_background_status_change(const std::string& status, const Json& details);
  void _on_backup_complete(const Json& result);
  void _on_db_split_required(const Json& current_size_mb);
  void _on_db_split_complete(const Json& result);
  // The queue's report of a record AEAT accepted.
  void _on_invoice_accepted(std::int64_t invoice_id, const std::string& invoice_number, const std::string& status);
  // E-mails an accepted invoice's PDF to its recipient when SMTP is set up and tells the
  // page the outcome ("invoice:emailed"); skips silently when it cannot send. Never throws.
  void _try_send_invoice_email(std::int64_t invoice_id);
  // The authority file by which those e-mails trust the SMTP server; unset: the shipped
  // bundle (or the system's).
  void set_smtp_ca_bundle(std::optional<std::string> path);

  // Hands over the event log and its summary scheduler (construction steps of the event
  // log); either may be empty. Neither is started here: `bind_emitter` starts the scheduler.
  void _attach_event_log(std::shared_ptr<BridgeEventLog> event_log,
                         std::shared_ptr<EventSummaryScheduler> scheduler);

  // Keeps a path inside an allowed folder: both are resolved (links, "..") first.
  static bool _path_within(const std::string& candidate, const std::string& root);
  // The folders the page may have files read from or shown: the data folder and its
  // "contracts", "archives", "reports", "invoices" and "budgets", canonical, looked up
  // (and created) afresh at each call; a lookup that fails or answers nothing is left out.
  static std::vector<std::string> _read_file_allowlist_roots();

  std::string current_lang() const;

  std::shared_ptr<SecureConfig> secure_config() const { return _secure_config; }
  std::shared_ptr<StorageService> storage() const { return storage_service; }
  std::shared_ptr<BackgroundService> queue() const { return background_service; }
  std::shared_ptr<InvoiceService> invoices() const { return invoice_service; }
  std::shared_ptr<XMLService> xml() const { return xml_service; }
  std::shared_ptr<BridgeEventLog> event_log() const { return event_log_service; }
  std::shared_ptr<EventSummaryScheduler> summary_scheduler() const { return event_summary_scheduler; }
  // The identity of the invoicing system, built once at construction.
  const SystemInfo& system_identity() const { return system_info; }

  // ---- issuing from the invoice form (app_api_issuing.cpp) ----
  // Issues one invoice from the form payload; with `send_after` it then asks the queue for
  // a submission pass and answers how that went under `submit`. Never throws.
  Json _emit_invoice(const Json& payload, bool send_after);
  // The issuer a flow uses when the page names none: the registered profile, else the
  // active stored issuer, else the oldest stored one. nullopt when none, or on any failure.
  std::optional<Json> _resolve_default_issuer() const;
  std::optional<Issuer> _resolve_default_issuer_object() const;

  // The certificate the queue starts with: the saved path when that file exists, else the
  // first ".p12" of "customer_certificates" in the working folder, else the configured one.
  std::string _find_certificate_path();

 private:
  void register_core_methods();
  void register_option_methods();
  void register_logo_methods();
  void register_party_methods();  // app_api_parties.cpp
  void register_issuing_methods();  // app_api_issuing.cpp
  void register_invoice_action_methods();  // app_api_actions.cpp
  void register_invoice_xml_methods();  // app_api_xml.cpp
  void register_invoice_template_methods();  // app_api_templates.cpp
  void set_current_lang(const std::string& lang);

  Json _translations;
  Json _verifactu_config;
  std::string _app_version;
  std::shared_ptr<SecureConfig> _secure_config;
  std::shared_ptr<StorageService> storage_service;
  std::shared_ptr<HashService> hash_service;
  std::shared_ptr<XMLService> xml_service;
  std::shared_ptr<InvoiceService> invoice_service;
  SystemInfo system_info;
  std::shared_ptr<BackgroundService> background_service;
  std::shared_ptr<BridgeEventLog> event_log_service;
  std::shared_ptr<EventSummaryScheduler> event_summary_scheduler;

  MethodRegistry registry_;
  mutable std::mutex emitter_lock_;  // the emitter is replaced once, from the main thread
  std::shared_ptr<EventEmitter> emitter_;
  std::shared_ptr<WindowHost> window_host_;
  std::shared_ptr<FileDialogs> file_dialogs_;
  mutable SaveDialogAnswers save_dialog_answers_;
  std::atomic<bool> shut_down_{false};
  mutable std::mutex smtp_lock_;
  std::optional<std::string> smtp_ca_bundle_;
  mutable std::mutex lang_lock_;
  std::string current_lang_ = "es";
};

// The declaration text as the page shows it: strict UTF-8, line ends made "\n", nothing
// else changed. Throws std::runtime_error for text that is not UTF-8.
std::string read_declaration_text(const std::string& path);

// The identity of the invoicing system from the VERI*FACTU configuration (each entry
// required) and the number of stored issuers.
SystemInfo build_system_info(const Json& verifactu_config, std::int64_t issuer_count);

}  // namespace nubelia::api
