/*
 * Builds the object that stands between the page and the services. The constructor creates the
 * stores first, then the services that use them, wires those to each other and registers the page
 * methods last. Calls from the page go through registry_ to the services; news from the queue, the
 * backups and the database manager comes back through small observers and callbacks, and leaves
 * for the page by the emitter held in bridge_. After construction, bind_emitter() connects the
 * page's emitter and starts the summary scheduler. shutdown() writes the closing records once, and
 * the destructor stops the threads that could still call back.
 */
#include "api/app_api.h"
#include "api/serializers.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <typeinfo>

#include "api/event_log_bridge.h"
#include "api/methods/action_methods.h"
#include "api/methods/alert_methods.h"
#include "api/methods/backup_methods.h"
#include "api/methods/batch_methods.h"
#include "api/methods/budget_methods.h"
#include "api/methods/contract_methods.h"
#include "api/methods/csv_import_methods.h"
#include "api/methods/database_methods.h"
#include "api/methods/issuing_methods.h"
#include "api/methods/logo_methods.h"
#include "api/methods/option_methods.h"
#include "api/methods/party_methods.h"
#include "api/methods/payment_methods.h"
#include "api/methods/queue_methods.h"
#include "api/methods/recurring_methods.h"
#include "api/methods/register_view_methods.h"
#include "api/methods/report_methods.h"
#include "api/methods/settings_methods.h"
#include "api/methods/spending_methods.h"
#include "api/methods/template_methods.h"
#include "api/methods/xml_methods.h"
#include "api/page_answers.h"
#include "api/page_events.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "config/settings_keys.h"
#include "config/verifactu_config.h"
#include "config/version.h"
#include "services/aeat/aeat_export_service.h"
#include "services/aeat/background_service.h"
#include "services/alerts/quarterly_alert_service.h"
#include "services/backup/backup_account_key.h"
#include "services/backup/backups.h"
#include "services/bookkeeping/payment_service.h"
#include "services/bookkeeping/spending_import_service.h"
#include "services/bookkeeping/spending_service.h"
#include "services/bookkeeping/stock_service.h"
#include "services/budgets/budget_book.h"
#include "services/budgets/budget_service.h"
#include "services/contracts/contract_service.h"
#include "services/formats/xml_service.h"
#include "services/invoicing/chain_seeds.h"
#include "services/invoicing/current_issuer_provider.h"
#include "services/invoicing/invoice_delivery.h"
#include "services/invoicing/invoice_issuing.h"
#include "services/invoicing/invoice_register.h"
#include "services/invoicing/issuer_profile_service.h"
#include "services/invoicing/issuer_repository.h"
#include "services/invoicing/party_records.h"
#include "services/invoicing/stored_invoice_actions.h"
#include "services/mail/email_service.h"
#include "services/maintenance/database_export.h"
#include "services/maintenance/database_health.h"
#include "services/maintenance/database_manager.h"
#include "services/recurring/recurring_forecast.h"
#include "services/recurring/recurring_service.h"
#include "services/recurring/recurring_spending_service.h"
#include "services/reports/dashboard_figures.h"
#include "services/reports/report_export_service.h"
#include "services/reports/reports_service.h"
#include "services/signing/certificate_service.h"
#include "services/signing/signature_service.h"
#include "services/storage/invoice_archives.h"
#include "services/storage/storage_service.h"
#include "services/verifactu/event_export_service.h"
#include "services/verifactu/event_log_service.h"
#include "services/verifactu/event_summary_scheduler.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu_mode/verifactu_mode_service.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nubelia::api {
namespace {

// Each backup made, told to the page.
class BackupNoticeToPage : public BackupMadeNotice {
 public:
  // The reference does not own the AppApi, so no backup may report through this notice once that
  // object is gone. The destructor of AppApi therefore drops backups_ itself.
  explicit BackupNoticeToPage(AppApi& app) : app_(app) {}
  void backup_made(const BackupMade& made) override { app_.on_backup_complete(made); }

 private:
  AppApi& app_;
};

// Each restore, written to the event log ("RESTAURACION_COPIA") while one is attached.
class RestoreToEventLog : public BackupRestoredNotice {
 public:
  // Keeps the bridge instead of an event log: the log is looked up when a restore happens, so one
  // attached after this notice was made is used too. With none attached, the restore goes
  // unrecorded here and still counts as done.
  explicit RestoreToEventLog(const BridgeState& bridge) : bridge_(bridge) {}
  void restored(const Json& record) override {
    guarded_step("event_log_service.record_event(RESTAURACION_COPIA) failed", [&] {
      if (auto event_log = bridge_.event_log()) event_log->record_event("RESTAURACION_COPIA", record);
    });
  }

 private:
  const BridgeState& bridge_;
};

// The queue's state and each invoice AEAT accepted, told to the page (the accepted one also
// mailed).
class QueueNoticeToPage : public QueueObserver {
 public:
  // Given to the queue while AppApi is still being constructed. That works because the queue is
  // built without being started, so no callback arrives before the members it needs are set.
  explicit QueueNoticeToPage(AppApi& app) : app_(app) {}
  void status_changed(const std::string& status, const Json& details) override {
    app_.on_background_status_change(status, details);
  }
  void invoice_accepted(std::int64_t invoice_id, const std::string& invoice_number,
                        const std::string& status) override {
    app_.on_invoice_accepted(invoice_id, invoice_number, status);
  }

 private:
  AppApi& app_;
};

// A configuration entry the identity cannot do without: a missing one ends the construction.
std::string required_entry(const Json& config, const char* key) {
  // Presence is the condition, not content: an entry that exists but is empty passes. The
  // exception names the missing key, which makes a failed start traceable to one entry of the
  // configuration.
  if (!config.contains(key)) throw std::out_of_range(std::string("VERIFACTU_CONFIG has no entry '") + key + "'");
  const auto& value = config[key];
  // A value that is not text, such as the number 3, goes through text_form, because
  // get<std::string>() would throw a type error on it.
  return value.is_string() ? value.get<std::string>() : text_form(value);
}

}  // namespace

// Joins two sources: the identity texts come from the configuration, the usage flags from the
// number of issuers. The first missing entry throws std::out_of_range, which the constructor of
// AppApi does not catch, so no application runs with half an identity.
SystemInfo build_system_info(const Json& verifactu_config, std::int64_t issuer_count) {
  SystemInfo info;
  info.producer_name = required_entry(verifactu_config, "producer_name");
  info.producer_nif = required_entry(verifactu_config, "producer_nif");
  info.system_name = required_entry(verifactu_config, "system_name");
  info.system_id = required_entry(verifactu_config, "system_id");
  info.version = required_entry(verifactu_config, "version");
  info.installation_number = required_entry(verifactu_config, "installation_number");
  const SystemUsageFlags flags = get_system_usage_flags(issuer_count);
  info.verifactu_only = flags.verifactu_only;
  info.other_use = flags.other_use;
  info.multi_ot = flags.multi_ot;
  info.indicador_multiples_ot = flags.indicador_multiples_ot;
  return info;
}

// The order of the steps is a chain of dependencies: the settings store before the database
// services, system_info_ before the event log that is given it, and the registration of the page
// methods after everything they hold. An exception that is not caught here leaves the object
// unbuilt; its destructor then does not run, and just the members made so far are destroyed.
AppApi::AppApi(std::shared_ptr<PdfRenderer> renderer, OutsidePeers peers, DataFolders folders)
    : pdf_renderer_(std::move(renderer)), bridge_(std::move(folders)), peers_(std::move(peers)) {
  // Taken from the bridge because the folders parameter was moved into it in the initializer list
  // and no longer holds usable paths.
  const DataFolders& data = bridge_.folders();
  translations_ = translation_table();
  fingerprint_ = std::make_shared<HardwareFingerprint>();
  // The lambda captures its own share of the fingerprint, not this object, so the callable stays
  // valid wherever it is kept.
  verifactu_config_ = verifactu_settings(
      get_dynamic_installation_number([fingerprint = fingerprint_] { return fingerprint->get_installation_number(); }));
  app_version_ = std::string(kAppVersion);
  // The one store of the process: a second store would write its stale copy over changes.
  secure_config_ = std::make_shared<SecureConfig>(data);
  auto lang = secure_config_->get("language", "es");
  // A saved language that is not text is converted and does not end the construction, as a plain
  // get<std::string>() would.
  bridge_.set_current_lang(lang.is_string() ? lang.get<std::string>() : text_form(lang));
  // The one file of the process, resolved here for every store and service.
  storage_service_ = std::make_shared<StorageService>(data.database_file());
  issuer_repository_ =
      std::make_shared<IssuerRepository>(share_store(storage_service_, &StorageService::issuers), secure_config_);
  issuer_provider_ = std::make_shared<CurrentIssuerProvider>(issuer_repository_,
                                                             share_store(storage_service_, &StorageService::invoices));
  issuer_profile_service_ =
      std::make_shared<IssuerProfileService>(secure_config_, share_store(storage_service_, &StorageService::issuers),
                                             share_store(storage_service_, &StorageService::invoices));
  active_nif_ = active_nif_of(issuer_provider_);
  hash_service_ = std::make_shared<HashService>();
  // Event records are signed with the certificate saved in the one settings store.
  xml_service_ =
      std::make_shared<XmlService>(secure_config_, DecryptedCertificateSlot::of_data_set(data.database_file()));
  // The delivery first, then issuing, given it; then the delivery is given issuing as the
  // remaker of a stored invoice's PDF. Every invoice e-mail trusts the SMTP server by the
  // one authority this object names.
  {
    // The delivery copies what it needs from stores before issuing takes the rest by std::move.
    // Swapping the two would hand the delivery empty pointers, besides leaving issuing without a
    // delivery to be given.
    InvoiceStores stores = InvoiceStores::of(storage_service_);
    invoice_delivery_ =
        std::make_shared<InvoiceDelivery>(stores.invoices, secure_config_, data.data("invoices"), stores.certificates);
    invoice_delivery_->set_transport(smtp_transport_);
    // Holds its own hash, XML, QR and document services.
    invoice_service_ = std::make_shared<InvoiceIssuing>(std::move(stores), data.data("invoices"), secure_config_,
                                                        pdf_renderer_, invoice_delivery_);
    invoice_delivery_->set_pdf_remaker(invoice_service_);
  }
  std::int64_t issuers = 1;  // an unreadable count counts as one issuer
  try {
    issuers = issuer_repository_->issuer_count();
  } catch (const std::exception&) {
    log_swallowed(*bridge_log(), "Counting the issuers");
  }
  // Read once: issuers added while the application runs do not change it.
  system_info_ = build_system_info(verifactu_config_, issuers);
  // Read once, as the values the queue starts with. The signer of budgets and contracts works
  // differently: it asks the settings for the credentials at each signing.
  auto cert_path = find_certificate_path();
  auto cert_password = secure_config_->get_certificate_password();
  // Without the entry the queue is not in production mode. An entry that is present but not a
  // boolean makes value() throw, which ends the construction instead of guessing a mode.
  bool use_production = verifactu_config_.value("use_production", false);
  // Built, not started: the page's queue switch or a change of mode starts it.
  background_service_ = std::make_shared<BackgroundService>(QueueStores::of(storage_service_), cert_path, cert_password,
                                                            use_production, BackgroundService::kDefaultRetryInterval,
                                                            std::make_shared<QueueNoticeToPage>(*this),
                                                            BackgroundEnvironment{.is_online = peers_.is_online,
                                                                                  .settings = secure_config_,
                                                                                  .aeat = {.log_file = aeat_log_file()},
                                                                                  .identity = verifactu_config_});
  // Has to follow the creation of invoice_service_ and issuer_provider_, since the budget service
  // is given both.
  try_init_document_services();
  // Here follow the backup and database-file services (each optional), then the event log with its summary scheduler,
  // the stock service and the expense, recurring-expense, import and payment services.
  {
    auto event_log =
        std::make_shared<EventLogService>(EventLogStores::of(storage_service_), xml_service_, PageEventSink{},
                                          system_info_, secure_config_, aeat_log_file(), issuer_provider_);
    auto scheduler = std::make_shared<EventSummaryScheduler>(
        event_log, std::make_shared<StorageUptimeStore>(storage_service_->uptime()));
    // The bridge gets the wrapped log, while event_log_service_ keeps the service itself for the
    // page methods that need its full type. Attaching happens before the backups are set up, so a
    // restore finds a log to write to. The scheduler is not started yet; bind_emitter() does that.
    attach_event_log(std::make_shared<EventLogBridge>(event_log), scheduler);
    event_log_service_ = event_log;
    guarded_step("invoice_service.event_log_service wiring failed",
                 [&] { invoice_service_->set_event_log_service(event_log); });
  }
  // One stock service for the page and for issuing, so both move the same ledger.
  stock_service_ = std::make_shared<StockService>(StockStores::of(storage_service_));
  guarded_step("invoice_service.stock_service wiring failed",
               [&] { invoice_service_->set_stock_service(stock_service_); });
  backups_ = try_init_backups();
  database_manager_ = try_init_database_manager();
  try {
    // The page's switches and dismissals live in the one settings store; the day is
    // Madrid's, where the filing deadlines fall.
    alert_service_ = std::make_shared<QuarterlyAlertService>(
        AlertStores{storage_service_->statistics(), storage_service_->submissions()}, secure_config_);
  } catch (const std::exception& e) {
    // alert_service_ stays empty after a failure and is passed on empty through alert_context().
    // The rest of the application still starts.
    log_failure("Quarterly alert service init failed (non-fatal)", e);
  }
  bridge_.set_emitter(std::make_shared<EventEmitter>());
  // Comes last because the contexts built there copy the shared pointers as they are at that
  // moment. A service assigned to its member afterwards would not reach the methods already
  // registered.
  register_page_methods();
}

// One path for the queue, the event log and the certificate test, so their AEAT exchanges end up
// in the same file. It reads nothing but bridge_, which is why the constructor can already call
// it.
std::string AppApi::aeat_log_file() const {
  return (std::filesystem::path(bridge_.folders().data()) / AeatService::kLogFileName).string();
}

// Gives null in two cases: no SMTP account is configured, or reading the settings failed inside
// the guard. The mailer holds the account as it was at this call, so after a change of account
// refresh_document_mailer() has to hand out a new one.
std::shared_ptr<EmailService> AppApi::document_mailer() const {
  std::shared_ptr<EmailService> mailer;
  guarded_step("SMTP settings unreadable; budgets and contracts are not mailed", [&] {
    if (secure_config_->is_smtp_configured()) {
      mailer = std::make_shared<EmailService>(SmtpConfig::from_dict(secure_config_->get_smtp_config()));
    }
  });
  return mailer;
}

// Both services receive the same new mailer, or null when the account was removed, so neither goes
// on with the old account. The tests are needed because either service may have failed to start.
void AppApi::refresh_document_mailer() {
  auto mailer = document_mailer();
  if (contract_service_) contract_service_->set_email(mailer);
  if (budget_service_) budget_service_->set_email(mailer);
}

// The contract service is built first because the budget service borrows from it: a raw pointer to
// its signature service, and its mailer. The contract service must therefore not be replaced while
// the budget service is in use. Each has its own try block, so a failure of contracts still leaves
// budgets working, then without a signature service and with the mailer made here.
void AppApi::try_init_document_services() {
  std::shared_ptr<EmailService> mailer = document_mailer();
  try {
    // The certificate is looked up at each signing, so one saved later is used at once.
    auto settings = secure_config_;
    // The lambdas capture the settings store and not this object, so the signer keeps the store
    // alive by itself and does not depend on the lifetime of AppApi.
    document_signer_ = std::make_shared<SignatureService>(
        nullptr, [settings] { return api::certificate_credentials(*settings); },
        [settings] { return settings->get_pdf_visual_signature(); });
    contract_service_ = std::make_shared<ContractService>(
        storage_service_->contracts(), bridge_.folders().data("contracts"), *document_signer_, mailer);
  } catch (const std::exception& e) {
    log_failure("Contract service init failed (non-fatal)", e);
    contract_service_.reset();
  }
  try {
    budget_service_ =
        std::make_shared<BudgetService>(storage_service_->budgets(), bridge_.folders().data("budgets"), pdf_renderer_,
                                        contract_service_ ? &contract_service_->signature() : nullptr,
                                        contract_service_ ? contract_service_->email() : mailer, invoice_service_,
                                        BudgetService::roster_active_issuer(issuer_provider_));
  } catch (const std::exception& e) {
    log_failure("Budget service init failed (non-fatal)", e);
    budget_service_.reset();
  }
}

// Returns an empty Backups when no account key could be kept or when the setup fails. Its pointers
// are then null, so users of backups_ have to test them, as shutdown() does with the schedule.
Backups AppApi::try_init_backups() {
  try {
    // Backups are encrypted under the account key; without a key that is kept there is no
    // way to restore them, so none are made. A key that exists but cannot be read leaves
    // the backups up without one: they are refused, saying why, until a password is set.
    const auto account_key = ensure_backup_account_key(*secure_config_);
    if (!account_key) return {};
    std::string db_path = storage_service_->database().path();
    // Relative to the working directory of the process; used when the database reports no path of
    // its own.
    if (db_path.empty()) db_path = "data/invoices.db";
    // The server is chosen in three steps: a saved address that is non-empty text, then the one
    // given in peers_, then the built-in default. A saved value of another type, or an empty one,
    // counts as not saved.
    const std::string default_server =
        peers_.default_backup_server.empty() ? settings::kDefaultBackupServerUrl : peers_.default_backup_server;
    const Json configured = secure_config_->get(settings::kBackupServerUrl, default_server);
    const std::string server_url = configured.is_string() && !configured.get<std::string>().empty()
                                       ? configured.get<std::string>()
                                       : default_server;
    BackupHooks hooks;
    hooks.settings = BackupSettings::of(secure_config_);
    hooks.restored = std::make_shared<RestoreToEventLog>(bridge_);
    Backups backups =
        Backups::make(db_path, *account_key, server_url, bridge_.folders().backups().string(), std::move(hooks));
    const auto on_complete = std::make_shared<BackupNoticeToPage>(*this);
    backups.maker->set_on_backup_complete(on_complete);
    // A try block of its own: whatever goes wrong with the idle schedule, the backups built above
    // are still returned and can be made by hand.
    try {
      Json settings = secure_config_->get_backup_settings();
      if (!settings.is_object()) settings = Json::object();
      // Idle backups are on unless the setting is exactly the boolean false. A missing entry or
      // one of another type leaves them on, so a damaged setting does not silently end the
      // backups.
      const Json enabled = settings.value("enabled", Json(true));
      if (enabled.is_boolean() ? enabled.get<bool>() : true) {
        // Works out the idle time. The number 45.9 gives 45 and the text "20" gives 20; a missing
        // entry or empty text keeps 30, and so does a result of 0, for instance from 0.5 or "0".
        // Text that does not start with a number makes std::stoi throw: the handler below logs it
        // and no idle loop is started.
        int minutes = 30;
        const Json idle = settings.value("idle_minutes", Json(nullptr));
        if (idle.is_number()) {
          minutes = static_cast<int>(idle.get<double>());
        } else if (idle.is_string() && !idle.get<std::string>().empty()) {
          minutes = std::stoi(idle.get<std::string>());
        }
        if (minutes == 0) minutes = 30;
        backups.schedule->start_idle_backup(minutes, 12, on_complete);
      }
    } catch (const std::exception& e) {
      log_failure("start_idle_backup failed (non-fatal)", e);
    }
    return backups;
  } catch (const std::exception& e) {
    log_failure("Backup service init failed (non-fatal)", e);
    return {};
  }
}

// Returns null on failure, and the application runs on without a manager: register_page_methods()
// then looks for the archives in the folder of the database file. The callbacks capture this
// object by raw pointer, so the manager must not call them after AppApi is destroyed.
std::shared_ptr<DatabaseManager> AppApi::try_init_database_manager() {
  try {
    DatabaseManagerOptions options;
    // Wrapped in Json because on_db_split_required() takes its size in several forms; from here it
    // is a number.
    options.on_split_required = [this](double size_mb) { on_db_split_required(Json(size_mb)); };
    options.on_split_complete = [this](const Json& result) { on_db_split_complete(result); };
    auto manager = std::make_shared<DatabaseManager>(storage_service_->database().path(), std::move(options));
    // Before any issue: the numbers that only archives of earlier splits hold are refused
    // like those of the live file.
    guarded_step("Noting the invoice numbers of the archives failed", [&] { manager->note_unnoted_archives(); });
    return manager;
  } catch (const std::exception& e) {
    log_failure("DatabaseManager init failed (non-fatal)", e);
    return nullptr;
  }
}

// Made afresh at each call over the shared statistics store. The page's queue methods and
// on_background_status_change() both build their answer from such a context, so a pushed status
// and a requested one come from the same sources.
QueueContext AppApi::queue_context() const {
  return {std::make_shared<DashboardFigures>(share_store(storage_service_, &StorageService::statistics)),
          background_service_};
}

AlertContext AppApi::alert_context() const { return {alert_service_, active_nif_}; }

// Starts the check at most once, and not after shutdown has begun. The lock spans both tests and
// the assignment of the thread: since shutdown() sets shut_down_ before it joins, either this call
// sees the flag and starts nothing, or the join finds the thread. The started flag also prevents
// assigning over a thread that is still joinable, which would terminate the process.
void AppApi::start_alert_check() {
  std::lock_guard guard(alert_check_lock_);
  if (alert_check_started_ || shut_down_) return;
  alert_check_started_ = true;
  // The emitter is fetched inside the thread, so the page's own emitter should be bound before
  // this call; otherwise the alerts go to the one made in the constructor.
  alert_check_ = std::thread([this] {
    guarded_step("quarterly alert check at start failed", [&] { announce_active_alerts(alert_context(), *emitter()); });
  });
}

// Moves the thread out under the lock and waits outside it, so a long check does not block
// start_alert_check(). A second call finds a thread that is not joinable and returns at once,
// which lets both shutdown() and the destructor call this.
void AppApi::join_alert_check() {
  std::thread check;
  {
    std::lock_guard guard(alert_check_lock_);
    check = std::move(alert_check_);
  }
  if (check.joinable()) check.join();
}

// Builds the remaining services and hands each group of page methods its context. Objects needed
// by several groups are made once and shared: parties serves the party, recurring and contract
// methods, seeds the XML and database ones. The archives get a pointer to the database that shares
// ownership of the storage service, so the database lives as long as they do.
void AppApi::register_page_methods() {
  auto& r = registry_;
  // No page read or write reaches the database file or its journals.
  const std::string database_path = storage_service_->database().path();
  // The invoices a split left in its archives: in the database manager's folder, by default
  // the database's own.
  const auto archives = std::make_shared<const InvoiceArchives>(
      database_manager_ ? std::filesystem::path(database_manager_->archive_dir())
                        : std::filesystem::path(database_path).parent_path(),
      std::shared_ptr<const Database>(storage_service_, &storage_service_->database()));
  const auto reports = ReportsService::share(storage_service_, issuer_provider_);
  register_core_methods(r, {*this, secure_config_, translations_, app_version_, bridge_,
                            std::make_shared<DatabaseHealth>(database_path), fingerprint_, verifactu_config_});
  register_queue_methods(r, queue_context());
  register_option_methods(r);
  register_logo_methods(r, {secure_config_, bridge_});
  const auto parties =
      std::make_shared<PartyRecords>(PartyStores{share_store(storage_service_, &StorageService::issuers),
                                                 share_store(storage_service_, &StorageService::customers),
                                                 share_store(storage_service_, &StorageService::products),
                                                 share_store(storage_service_, &StorageService::bank_accounts),
                                                 share_store(storage_service_, &StorageService::numbering),
                                                 share_store(storage_service_, &StorageService::invoices)});
  register_party_methods(
      r, {issuer_provider_, issuer_repository_, issuer_profile_service_, parties, bridge_, secure_config_});
  // Used twice, for issuing from the page and for the recurring invoices, so both go through the
  // same issuing service, queue and system identity.
  const IssuingContext issuing{invoice_service_, share_store(storage_service_, &StorageService::issuers),
                               secure_config_,   background_service_,
                               system_info_,     bridge_,
                               issuer_provider_};
  register_issuing_methods(r, issuing);
  const FileImportContext files{
      std::make_shared<FileImports>(FileImportStores{share_store(storage_service_, &StorageService::products),
                                                     share_store(storage_service_, &StorageService::customers),
                                                     share_store(storage_service_, &StorageService::bank_accounts),
                                                     share_store(storage_service_, &StorageService::issuers)},
                                    invoice_service_, secure_config_, issuer_provider_),
      secure_config_, system_info_, bridge_};
  register_batch_methods(r, files);
  register_recurring_methods(
      r, {parties, std::make_shared<RecurringService>(RecurringInvoiceStores::of(storage_service_)), issuing});
  register_csv_import_methods(r, {files, database_path});
  const auto invoice_actions = std::make_shared<StoredInvoiceActions>(
      share_store(storage_service_, &StorageService::invoices),
      share_store(storage_service_, &StorageService::submissions), invoice_service_, xml_service_, secure_config_,
      archives, event_log_service_);
  register_invoice_action_methods(r, {invoice_actions, system_info_, bridge_});
  const auto seeds = std::make_shared<ChainSeeds>(share_store(storage_service_, &StorageService::numbering));
  register_invoice_xml_methods(r, {invoice_actions, seeds, database_path, secure_config_, system_info_, bridge_});
  register_template_methods(r, std::make_shared<InvoiceFormTemplates>(bridge_.folders().data()));
  // The expense, recurring-expense, import and payment services, each built once; a
  // failure here ends the construction.
  register_spending_methods(
      r,
      {database_path, std::make_shared<SpendingService>(share_store(storage_service_, &StorageService::spendings)),
       std::make_shared<SpendingImportService>(),
       std::make_shared<RecurringSpendingService>(share_store(storage_service_, &StorageService::recurring_spendings),
                                                  share_data_set_locks(storage_service_)),
       bridge_});
  // The income tax rate is passed as a callable and not as a number, so a rate changed in the
  // issuer's profile counts at the next calculation without registering again.
  register_payment_methods(
      r, {std::make_shared<RecurringForecast>(share_store(storage_service_, &StorageService::recurring_invoices),
                                              share_store(storage_service_, &StorageService::recurring_spendings)),
          reports, std::make_shared<PaymentService>(PaymentStores::of(storage_service_)), stock_service_,
          [profiles = issuer_profile_service_] { return profiles->get_income_tax_rate(); }});
  register_settings_methods(r, {secure_config_,
                                std::make_shared<VerifactuModeService>(
                                    secure_config_, share_store(storage_service_, &StorageService::issuers),
                                    share_data_set_locks(storage_service_), background_service_, active_nif_),
                                background_service_, verifactu_config_, bridge_,
                                [this] {
                                  // Runs at each certificate test, perhaps on another thread than
                                  // the setter, hence the lock. value_or() makes a copy, and the
                                  // gaps are filled in that copy only: with no route set, the test
                                  // gets a default route with the online check from peers_ and the
                                  // usual AEAT log file, while the stored route stays unset.
                                  std::lock_guard guard(certificate_test_lock_);
                                  CertificateTestRoute route = certificate_test_route_.value_or(CertificateTestRoute{});
                                  if (!route.is_online) route.is_online = peers_.is_online;
                                  if (!route.aeat.log_file) route.aeat.log_file = aeat_log_file();
                                  return route;
                                },
                                [this] { return smtp_transport(); },
                                // Quotes and contracts keep a mailer built from the
                                // saved account: a new account replaces it at once.
                                [this] { refresh_document_mailer(); }});
  // budget_service_ is null here if its start failed, and the same holds for contract_service_
  // below. The methods are registered all the same, so the page can still call them.
  register_budget_methods(
      r, {budget_service_, std::make_shared<BudgetBook>(share_store(storage_service_, &StorageService::budgets)),
          secure_config_, system_info_, bridge_});
  register_contract_methods(r, {contract_service_, parties, database_path, bridge_});
  // No update source: nothing may be fetched from here, so the notice says "no update".
  register_report_methods(r, {reports,
                              std::make_shared<const ReportExportService>(),
                              database_path,
                              secure_config_,
                              bridge_,
                              {},
                              ReportPdfService(pdf_renderer_)});
  register_register_view_methods(
      r, {std::make_shared<InvoiceRegister>(share_store(storage_service_, &StorageService::invoices),
                                            share_store(storage_service_, &StorageService::budgets), archives),
          std::make_shared<AeatExportService>(storage_service_->invoices()),
          std::make_shared<EventExportService>(storage_service_->events()), database_path, secure_config_,
          invoice_delivery_, event_log_service_, bridge_, active_nif_, invoice_service_});
  // Takes the pointers apart from backups_ as they are now. They are null when try_init_backups()
  // gave nothing back, and database_manager_ can be null as well.
  register_backup_methods(r, {secure_config_, backups_.state, backups_.maker, backups_.schedule, database_manager_,
                              background_service_, bridge_});
  register_alert_methods(r, alert_context());
  register_database_methods(
      r, {storage_service_->database().path(),
          std::make_shared<DatabaseExporter>(share_store(storage_service_, &StorageService::invoices),
                                             share_store(storage_service_, &StorageService::products),
                                             share_store(storage_service_, &StorageService::customers)),
          seeds, secure_config_, bridge_, active_nif_, *this, [this] {
            // Evaluated at the relaunch, so a command set after registration is used; without one
            // the process's own command line serves. The command is called with the lock held and
            // so must not call set_relaunch_command() itself.
            std::lock_guard guard(relaunch_lock_);
            return relaunch_command_ ? relaunch_command_() : own_command_line();
          }});
}

// Replaces what the bridge and the scheduler member hold, and nothing else: event_log_service_ and
// the page methods registered with it keep the service made in the constructor. To have the
// scheduler started, attach it before bind_emitter() is called.
void AppApi::attach_event_log(std::shared_ptr<BridgeEventLog> event_log,
                              std::shared_ptr<EventSummaryScheduler> scheduler) {
  bridge_.set_event_log(std::move(event_log));
  event_summary_scheduler_ = std::move(scheduler);
}

// The bridge is changed first, then the event log, then the scheduler starts, so records made by
// its first tick already go out by the new emitter. The steps have separate guards: a failure to
// wire the log does not keep the scheduler from starting.
void AppApi::bind_emitter(std::shared_ptr<EventEmitter> emitter) {
  bridge_.set_emitter(emitter);
  guarded_step("event_log_service emitter wiring failed", [&] {
    if (auto event_log = bridge_.event_log()) event_log->set_emitter(emitter);
  });
  // Starting a running scheduler does nothing, so a second binding adds no tick thread.
  guarded_step("event_summary_scheduler.start failed", [&] {
    if (event_summary_scheduler_) event_summary_scheduler_->start();
  });
}

namespace {
// The event log's chain checks answer for themselves; a check that fails outward is
// answered in its place.
Json run_chain_check(const std::shared_ptr<BridgeEventLog>& event_log, const char* chain, bool at_start = false) {
  // The text "facturacion" selects the invoice chain and anything else the event chain. The
  // conversion to std::string compares the characters; two const char* values would be compared by
  // address.
  bool invoices = std::string(chain) == "facturacion";
  try {
    // Caught by the handler just below, so a log that is not attached gives the same shape of
    // answer as a check that failed: ok false, the reason and the name of the chain.
    if (!event_log) throw std::runtime_error("the event log is not available");
    if (at_start)
      return invoices ? event_log->run_facturacion_anomaly_check_at_start()
                      : event_log->run_eventos_anomaly_check_at_start();
    return invoices ? event_log->run_facturacion_anomaly_check() : event_log->run_eventos_anomaly_check();
  } catch (const std::exception& e) {
    log_failure(invoices ? "run_facturacion_anomaly_check failed" : "run_eventos_anomaly_check failed", e);
    return Json{{"ok", false}, {"error", e.what()}, {"chain", chain}};
  }
}
}  // namespace

// In the answer, "ok" says whether the check could be carried out and "valid" whether the file is
// sound. A damaged file therefore gives ok true, valid false and a detail, while a check that
// threw gives ok false with the error and no "valid" at all.
Json AppApi::check_database_file() {
  const DatabaseHealth health(storage_service_->database().path());
  const std::string& path = health.path();
  std::optional<std::string> problems;
  try {
    // An empty result means that no problem was found; otherwise it holds the text describing the
    // damage, which goes to the log, to the page's event and into the answer.
    problems = health.check_and_note();
  } catch (const std::exception& e) {
    log_failure("database file check failed", e);
    return Json{{"ok", false}, {"error", e.what()}};
  }
  if (!problems) return Json{{"ok", true}, {"valid", true}};
  bridge_log()->error("The database file {} is damaged: {}. {}", path, *problems, kDamagedFileWayBack);
  guarded_step("db:damaged emit failed", [&] {
    if (auto e = emitter()) e->emit(events::kDbDamaged, events::database_damaged(*problems));
  });
  return Json{{"ok", true}, {"valid", false}, {"detail", *problems}};
}

void AppApi::finish_store_upgrades() {
  // The predicate turns false as soon as shutdown() has marked shut_down_, so a long upgrade that
  // asks it can give way to a closing application. load() matters because the mark may be set from
  // another thread.
  storage_service_->database().finish_upgrades([this] { return !shut_down_.load(); });
}

Json AppApi::verify_integrity_chains() { return verify_chains(false); }

Json AppApi::verify_integrity_chains_at_start() { return verify_chains(true); }

// The log is fetched once, so both chains are checked through the same one even if another is
// attached meanwhile. The outer "ok" is true in each case and tells that both checks were
// answered; whether a chain passed must be read from its own entry.
Json AppApi::verify_chains(bool at_start) {
  const auto event_log = bridge_.event_log();
  auto facturacion = run_chain_check(event_log, "facturacion", at_start);
  auto eventos = run_chain_check(event_log, "eventos", at_start);
  return Json{{"ok", true}, {"facturacion", facturacion}, {"eventos", eventos}};
}

// Each step after the join has its own guard, so a failing one does not keep the later ones from
// running. A caller that comes second returns at once, possibly while the first is still working
// through the steps.
void AppApi::shutdown() {
  // One atomic test-and-mark: of two overlapping calls only one runs the steps, so the
  // shutdown entries are written once per process.
  if (shut_down_.exchange(true)) return;
  // Follows the mark on shut_down_: with the flag set, start_alert_check() cannot start another
  // thread after this wait.
  join_alert_check();
  // The scheduler stops before the shutdown summary is written; the queue stops last.
  guarded_step("event_summary_scheduler.stop failed", [&] {
    if (event_summary_scheduler_) event_summary_scheduler_->stop();
  });
  guarded_step("event_log_service.on_app_shutdown failed", [&] {
    if (auto event_log = bridge_.event_log()) event_log->on_app_shutdown();
  });
  // The queue has the loop's stop wait to finish a pass; then its exchange is cut off and
  // its records stay pending.
  guarded_step("background_service.stop failed", [&] {
    if (background_service_) background_service_->shutdown();
  });
  guarded_step("backup_schedule.stop_scheduled_backups failed", [&] {
    if (backups_.schedule) backups_.schedule->stop_scheduled_backups();
  });
  // What the start-up wrote to the store goes into its file, when nothing has yet.
  guarded_step("emptying the store's log failed", [&] { storage_service_->database().empty_kept_log(); });
}

// Stops the threads also when shutdown() was never called, but writes no closing records. The
// exceptions are caught because one that leaves a destructor terminates the process.
AppApi::~AppApi() {
  join_alert_check();
  // The scheduler's and the queue's threads reach the services and this object's
  // callbacks: none of them may outlive it.
  try {
    if (event_summary_scheduler_) event_summary_scheduler_->stop();
  } catch (const std::exception&) {
    log_swallowed(*bridge_log(), "Stopping the event summary scheduler");
  }
  try {
    if (background_service_) background_service_->stop();
  } catch (const std::exception&) {
    log_swallowed(*bridge_log(), "Stopping the submission queue");
  }
  // Its idle loop calls back into the bridge, which is destroyed before this member would
  // be: the schedule goes first, its destructor ending the loop.
  backups_ = {};
}

// The api:: prefix is needed: inside the class the plain name would find this method, which hides
// the free function of the same name. The same goes for certificate_credentials() below.
std::string AppApi::find_certificate_path() { return api::find_certificate_path(*secure_config_); }

std::pair<std::string, std::string> AppApi::certificate_credentials() const {
  return api::certificate_credentials(*secure_config_);
}

// Takes effect at the next relaunch without a new registration, because the callable given to the
// database methods reads relaunch_command_ each time under the same lock.
void AppApi::set_relaunch_command(std::function<std::vector<std::string>()> command) {
  std::lock_guard guard(relaunch_lock_);
  relaunch_command_ = std::move(command);
}

// Replaces the whole route. Parts left empty are filled in when a test asks for it, so a caller
// may set just the part it wants to change.
void AppApi::set_certificate_test_route(CertificateTestRoute route) {
  std::lock_guard guard(certificate_test_lock_);
  certificate_test_route_ = std::move(route);
}

// The event joins the queue's own report with a full status answer computed on the spot. That
// computation reads the database and lies within the guard, so a failure in it does not travel
// back into the queue.
void AppApi::on_background_status_change(const std::string& status, const Json& details) {
  guarded_step("queue:status emit failed", [&] {
    emitter()->emit(events::kQueueStatus,
                    events::queue_status(status, to_jsonable(details), queue_status(queue_context())));
  });
}

// Shuts down first, so the closing records are written before the windows go. The list of windows
// is taken before the first is destroyed, and each is destroyed under its own guard: one that
// fails neither keeps the others open nor changes the answer. Without a window host the list is
// empty and the answer is ok true.
Json AppApi::quit_app() {
  guarded_step("shutdown during quit_app failed", [&] { shutdown(); });
  try {
    auto host = bridge_.window_host();
    std::vector<std::uint64_t> windows = host ? host->open_windows() : std::vector<std::uint64_t>{};
    for (auto id : windows) {
      guarded_step("window destroy failed during quit_app", [&] { host->destroy_window(id); });
    }
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    log_failure("quit_app failed", e);
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

// ---- service callbacks -------------------------------------------------------------------

void AppApi::on_invoice_accepted(std::int64_t invoice_id, const std::string& invoice_number,
                                 const std::string& status) {
  // The emitter catches and logs its own failures.
  emitter()->emit(events::kInvoiceAccepted, events::invoice_accepted(invoice_id, invoice_number, status));
  // Comes after the event, so a slow or failing mail server does not hold back the news of the
  // acceptance.
  guarded_step("post-acceptance invoice e-mail failed", [&] { try_send_invoice_email(invoice_id); });
}

// Replaces the complete set of transport options: it starts from a fresh SmtpTransportOptions, so
// options other than the bundle return to their defaults. The holder is the one the invoice
// delivery was given in the constructor.
void AppApi::set_smtp_ca_bundle(std::optional<std::string> path) {
  SmtpTransportOptions transport;
  transport.ca_bundle = std::move(path);
  smtp_transport_->set(std::move(transport));
}

SmtpTransportOptions AppApi::smtp_transport() const { return smtp_transport_->get(); }

// Separates mail that was not attempted from mail that failed. A refusal, such as a customer
// without an address, leaves one debug line and no event. Once a sending was tried, the page is
// told either way: a server that rejects the message gives an event with ok false and the reason.
void AppApi::try_send_invoice_email(std::int64_t invoice_id) {
  try {
    const DeliveryResult mailed = invoice_delivery_->send(invoice_id, "", current_lang());
    if (!mailed) {
      // Has no default case, so a compiler can warn when a new refusal code is added and not
      // handled here.
      switch (mailed.code()) {
        case DeliveryRefusal::smtp_not_configured:
          bridge_log()->debug("SMTP not configured — skipping post-acceptance e-mail");
          break;
        case DeliveryRefusal::not_found: bridge_log()->debug("Invoice {} not found for e-mail", invoice_id); break;
        case DeliveryRefusal::no_address:
          bridge_log()->debug("No recipient e-mail for invoice {} — skipping", invoice_id);
          break;
        case DeliveryRefusal::pdf_not_found:
          bridge_log()->debug("PDF not found for invoice {} — skipping e-mail {}", invoice_id, mailed.message());
          break;
      }
      return;
    }
    const EmailResult& sent = mailed->sent;
    const bool ok = sent.ok();
    // The result carries its text in different places: value() on success, message() on failure.
    // The log takes whichever applies, while the event gets the text only for a failure and an
    // empty one otherwise.
    const std::string& message = ok ? sent.value() : sent.message();
    bridge_log()->info("Post-acceptance invoice e-mail for {}: ok={} msg={}", mailed->invoice_number,
                       ok ? "True" : "False", message);
    guarded_step("invoice:emailed emit failed", [&] {
      emitter()->emit(events::kInvoiceEmailed,
                      events::invoice_emailed(ok, mailed->invoice_number, mailed->to_email, ok ? "" : message));
    });
  } catch (const std::exception& e) {
    log_failure("_try_send_invoice_email failed", e);
  }
}

// Reads the settings back, changes one entry and stores the whole object, so the others survive:
// {"enabled": true, "idle_minutes": 20} keeps both and gains last_backup. Empty settings become a
// new object; a non-empty value of another type is refused and not overwritten. The page is told
// of the backup even if the time could not be saved.
void AppApi::on_backup_complete(const BackupMade& made) {
  try {
    auto settings = secure_config_->get_backup_settings();
    if (!truth_value(settings)) settings = Json::object();
    if (!settings.is_object()) throw std::invalid_argument("backup_settings is not a mapping");
    settings["last_backup"] = made.timestamp;
    secure_config_->set_backup_settings(settings);
  } catch (const std::exception& e) {
    log_failure("Persisting last_backup failed", e);
  }
  guarded_step("backup:complete emit failed",
               [&] { emitter()->emit(events::kBackupComplete, to_jsonable(made.to_dict())); });
}

// Accepts a number, numeric text or null: 512.5 and "512.5" both give 512.5, and null gives 0.
// Anything else throws within the try block, so it is logged and no event goes out.
void AppApi::on_db_split_required(const Json& current_size_mb) {
  try {
    double size = 0.0;
    if (current_size_mb.is_number()) {
      size = current_size_mb.get<double>();
    } else if (current_size_mb.is_string()) {
      size = std::stod(current_size_mb.get<std::string>());
    } else if (!current_size_mb.is_null()) {
      throw std::invalid_argument("size is neither a number nor numeric text");
    }
    emitter()->emit(events::kDbSplitStart, events::db_split_start(size));
  } catch (const std::exception& e) {
    log_failure("db:split:start emit failed", e);
  }
}

// A missing result, or one that cannot be converted, is sent as an empty object. The page was told
// that a split began and still needs the event that ends it.
void AppApi::on_db_split_complete(const Json& result) {
  Json payload;
  try {
    payload = to_jsonable(result.is_null() ? Json::object() : result);
  } catch (const std::exception&) {
    payload = Json::object();
  }
  guarded_step("db:split:done emit failed", [&] { emitter()->emit(events::kDbSplitDone, payload); });
}

// Resolved from the settings and the issuer store at each call, with nothing cached, so a changed
// default counts at once. The result may be empty, and callers have to test it; the same holds for
// default_issuer_object(), which gives the typed form.
std::optional<Json> AppApi::default_issuer() const {
  return resolve_default_issuer(*secure_config_, storage_service_->issuers());
}

std::optional<Issuer> AppApi::default_issuer_object() const {
  return resolve_default_issuer_object(*secure_config_, storage_service_->issuers());
}

}  // namespace nubelia::api
