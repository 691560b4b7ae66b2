#pragma once
// The composition root of the page bridge: builds and owns the services, registers each
// page-method family (api/methods/) with the services it uses, turns service reports into
// page events and shuts the services down once.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/bridge_event_log.h"
#include "api/bridge_state.h"
#include "api/event_emitter.h"
#include "api/file_dialogs.h"
#include "api/method_registry.h"
#include "api/methods/core_methods.h"
#include "api/methods/settings_methods.h"
#include "api/outside_peers.h"
#include "api/page_paths.h"
#include "api/page_values.h"
#include "api/page_window.h"
#include "api/serializers.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "models/verifactu.h"
#include "services/backup/backups.h"
#include "services/mail/email_service.h"

namespace nubelia {
class StorageService;
class BackgroundService;
class HashService;
class XmlService;
class InvoiceIssuing;
class InvoiceDelivery;
class EventSummaryScheduler;
class StockService;
class BudgetService;
class ContractService;
class SignatureService;
class EmailService;
class EventLogService;
struct SmtpTransportOptions;
class DatabaseManager;
class QuarterlyAlertService;
class IssuerRepository;
class CurrentIssuerProvider;
class IssuerProfileService;
class PdfRenderer;
}  // namespace nubelia

namespace nubelia::api {

struct QueueContext;
struct AlertContext;

class AppApi : public AppLifecycle, public PageCalls {
 public:
  // The largest budget total turned into a simplified invoice (F2) without the user's
  // confirmation; a total of exactly this amount passes.
  static constexpr double kF2TicketLimit = 400.0;

  // Builds the services in their fixed order (a failure of a required one ends the
  // construction), then registers each page-method family with the services it uses.
  // `renderer` prints every invoice, budget and report PDF; without one each PDF is refused.
  // `peers` names what lies beyond this machine (the network probe, the backup server): the
  // application passes the real ones (`OutsidePeers{}`), every test `OutsidePeers::loopback()`;
  // there is no default, so no caller reaches the network by leaving it out. `folders` are
  // where this bridge's settings, database, documents and backups live; every service and
  // page family built here gets them from this one value.
  AppApi(std::shared_ptr<PdfRenderer> renderer, OutsidePeers peers, DataFolders folders);
  ~AppApi() override;
  AppApi(const AppApi&) = delete;
  AppApi& operator=(const AppApi&) = delete;

  // Every page method, by name. The shell's web channel calls only `call`.
  const MethodRegistry& registry() const { return registry_; }
  CallOutcome call(const std::string& method, const Json& args) const override {
    return dispatch(registry_, method, args);
  }

  // ---- lifecycle ----
  void bind_emitter(std::shared_ptr<EventEmitter> emitter);
  // On demand: both chains checked whole.
  Json verify_integrity_chains() override;
  // At start: both chains checked whole too, the invoice chain's records issued since the
  // last sound check first (chain_check_at_start.h).
  Json verify_integrity_chains_at_start();
  // SQLite's check of the live database file, run by the start-up thread after the chain
  // checks. A damaged file is noted (issuing then refuses with "database_damaged"), logged
  // with the way back, and told to the page ("db:damaged", and `get_app_info`'s
  // "database"). Answers {"ok", "valid"[, "detail"]}.
  Json check_database_file();
  // The store's upgrade work left for after the window (Database::finish_upgrades), run by
  // the start-up thread after the chain checks; it stops between two steps at shutdown.
  void finish_store_upgrades();
  Json quit_app() override;
  void shutdown() override;

  // Checks the quarterly alerts of the active issuer once, on a thread of its own, and
  // tells the page ("alerts:active") when any is active; later calls do nothing. The shell
  // calls it once the page has loaded, so that the event is not dropped.
  void start_alert_check();

  // The GUI's window list (for quit_app) and native dialogs (for the picker methods); set
  // by the shell.
  void set_window_host(std::shared_ptr<WindowHost> host) { bridge_.set_window_host(std::move(host)); }
  void set_file_dialogs(std::shared_ptr<FileDialogs> dialogs) { bridge_.set_file_dialogs(std::move(dialogs)); }
  void set_clipboard(std::shared_ptr<Clipboard> clipboard) { bridge_.set_clipboard(std::move(clipboard)); }
  // How folders, files and links are opened; none: the system's open command.
  void set_opener(std::shared_ptr<Opener> opener) { bridge_.set_opener(std::move(opener)); }

  std::shared_ptr<EventEmitter> emitter() const { return bridge_.emitter(); }
  std::string current_lang() const { return bridge_.current_lang(); }

  // ---- service callbacks (handed to the services that report back to the page) ----
  void on_background_status_change(const std::string& status, const Json& details);
  // Notes the backup's time stamp as the last backup and tells the page.
  void on_backup_complete(const BackupMade& made);
  void on_db_split_required(const Json& current_size_mb);
  void on_db_split_complete(const Json& result);
  // The queue's report of a record AEAT accepted.
  void on_invoice_accepted(std::int64_t invoice_id, const std::string& invoice_number, const std::string& status);
  // E-mails an accepted invoice's PDF to its recipient when SMTP is set up and tells the
  // page the outcome ("invoice:emailed"); skips silently when it cannot send. Never throws.
  void try_send_invoice_email(std::int64_t invoice_id);
  // The authority file by which those e-mails trust the SMTP server; unset: the shipped
  // bundle (or the system's).
  void set_smtp_ca_bundle(std::optional<std::string> path);

  // Hands over the event log and its summary scheduler (construction steps of the event
  // log); either may be empty. Neither is started here: `bind_emitter` starts the scheduler.
  void attach_event_log(std::shared_ptr<BridgeEventLog> event_log, std::shared_ptr<EventSummaryScheduler> scheduler);

  std::shared_ptr<SecureConfig> secure_config() const { return secure_config_; }
  std::shared_ptr<StorageService> storage() const { return storage_service_; }
  // The issuer roster on this database, the active issuer and the issuer profile.
  std::shared_ptr<IssuerRepository> issuer_roster() const { return issuer_repository_; }
  std::shared_ptr<CurrentIssuerProvider> active_issuer() const { return issuer_provider_; }
  std::shared_ptr<IssuerProfileService> issuer_profiles() const { return issuer_profile_service_; }
  std::shared_ptr<BackgroundService> queue() const { return background_service_; }
  std::shared_ptr<InvoiceIssuing> invoices() const { return invoice_service_; }
  std::shared_ptr<StockService> stock() const { return stock_service_; }
  // Empty when no backup key could be kept.
  const Backups& backups() const { return backups_; }
  // Empty when it could not be built.
  std::shared_ptr<DatabaseManager> database_manager() const { return database_manager_; }
  // Empty when it could not be built; its page methods then answer "service_unavailable".
  std::shared_ptr<QuarterlyAlertService> alerts() const { return alert_service_; }
  std::shared_ptr<XmlService> xml() const { return xml_service_; }
  // Each empty when it could not be built; its page methods then answer
  // "service_unavailable".
  std::shared_ptr<ContractService> contracts() const { return contract_service_; }
  std::shared_ptr<BudgetService> budgets() const { return budget_service_; }
  std::shared_ptr<BridgeEventLog> event_log() const { return bridge_.event_log(); }
  std::shared_ptr<EventSummaryScheduler> summary_scheduler() const { return event_summary_scheduler_; }
  // The identity of the invoicing system, built once at construction.
  const SystemInfo& system_identity() const { return system_info_; }
  // What the families share with the bridge (emitter, language, shell pieces, event log).
  BridgeState& bridge_state() const { return bridge_; }
  const DataFolders& folders() const { return bridge_.folders(); }

  // The issuer a flow uses when the page names none (see resolve_default_issuer).
  std::optional<Json> default_issuer() const;
  std::optional<Issuer> default_issuer_object() const;

  // The certificate the queue starts with: the saved path when that file exists, else none.
  std::string find_certificate_path();
  // (path, password) for the PDF signer, read afresh at each signing.
  std::pair<std::string, std::string> certificate_credentials() const;
  // Where test_certificate reaches AEAT and how it probes the network; unset: the real
  // service and probe.
  void set_certificate_test_route(CertificateTestRoute route);
  // The command relaunch_app starts; unset: this process's own command line.
  void set_relaunch_command(std::function<std::vector<std::string>()> command);

 private:
  Json verify_chains(bool at_start);
  void register_page_methods();
  // The dashboard's and the queue status's stores and the queue.
  QueueContext queue_context() const;
  // The alert service and the active issuer whose alerts the page sees.
  AlertContext alert_context() const;
  // Waits for the start-up alert check, when one runs.
  void join_alert_check();
  // How e-mails reach the SMTP server (see set_smtp_ca_bundle).
  SmtpTransportOptions smtp_transport() const;
  // The backups with their idle schedule started, or empty (logged) when they cannot be built.
  Backups try_init_backups();
  // The contract service and the budget service that shares its signer and mailer; each
  // left empty (logged) when it cannot be built.
  void try_init_document_services();
  // The mailer of quotes and contracts, from the saved SMTP account; none when unset.
  std::shared_ptr<EmailService> document_mailer() const;
  void refresh_document_mailer();
  // The AEAT communication log of the data folder, kept by the queue, the event log and the
  // certificate test.
  std::string aeat_log_file() const;
  // The size check and split of the database file, or empty (logged) when it cannot be built.
  std::shared_ptr<DatabaseManager> try_init_database_manager();

  Json translations_;
  // The machine's fingerprint: the installation number of every record and get_hardware_id.
  std::shared_ptr<HardwareFingerprint> fingerprint_;
  Json verifactu_config_;
  std::string app_version_;
  std::shared_ptr<SecureConfig> secure_config_;
  std::shared_ptr<PdfRenderer> pdf_renderer_;
  std::shared_ptr<StorageService> storage_service_;
  std::shared_ptr<IssuerRepository> issuer_repository_;
  std::shared_ptr<CurrentIssuerProvider> issuer_provider_;
  std::shared_ptr<IssuerProfileService> issuer_profile_service_;
  // The active issuer's NIF, "" when none or when asking fails.
  std::function<std::string()> active_nif_;
  std::shared_ptr<HashService> hash_service_;
  std::shared_ptr<XmlService> xml_service_;
  // Issuing, and beside it the one sender of invoice e-mails, which issuing signs and mails
  // through and which asks issuing for a PDF made again.
  std::shared_ptr<InvoiceDelivery> invoice_delivery_;
  std::shared_ptr<InvoiceIssuing> invoice_service_;
  SystemInfo system_info_;
  std::shared_ptr<BackgroundService> background_service_;
  std::shared_ptr<EventSummaryScheduler> event_summary_scheduler_;
  std::shared_ptr<StockService> stock_service_;
  Backups backups_;
  std::shared_ptr<SignatureService> document_signer_;
  std::shared_ptr<ContractService> contract_service_;
  std::shared_ptr<BudgetService> budget_service_;
  std::shared_ptr<EventLogService> event_log_service_;
  std::shared_ptr<DatabaseManager> database_manager_;
  std::shared_ptr<QuarterlyAlertService> alert_service_;

  mutable BridgeState bridge_;
  MethodRegistry registry_;
  std::atomic<bool> shut_down_{false};
  // Shared with the invoice e-mails, which read it at each sending.
  const std::shared_ptr<SmtpTransportSetting> smtp_transport_ = std::make_shared<SmtpTransportSetting>();
  mutable std::mutex certificate_test_lock_;
  std::optional<CertificateTestRoute> certificate_test_route_;
  OutsidePeers peers_;
  mutable std::mutex relaunch_lock_;
  std::function<std::vector<std::string>()> relaunch_command_;
  std::mutex alert_check_lock_;
  bool alert_check_started_ = false;
  std::thread alert_check_;
};

// The identity of the invoicing system from the VERI*FACTU configuration (each entry
// required) and the number of stored issuers.
SystemInfo build_system_info(const Json& verifactu_config, std::int64_t issuer_count);

}  // namespace nubelia::api
