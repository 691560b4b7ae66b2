// The bridge object's services and lifecycle: the system identity, the event log and its
// summary scheduler bound and shut down in their order, the chain checks and the queue
// switch with its events.
#include <atomic>
#include <stdexcept>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include "api/api_test_support.h"
#include "api/app_api.h"
#include "api/event_log_bridge.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "config/verifactu_config.h"
#include "services/aeat/background_service.h"
#include "services/backup/backups.h"
#include "services/invoicing/invoice_issuing.h"
#include "services/invoicing/issuer_repository.h"
#include "services/storage/storage_service.h"
#include "services/verifactu/event_summary_scheduler.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "utils/json.h"
#include "utils/logging.h"

namespace nubelia::api {
namespace {

using test::event_script;
using test::RecordingEventLog;
using test::RecordingPage;

// What the scheduler needs of the event log and the store; it never finds local mode.
class IdleSummaryLog : public SummaryEventLog {
 public:
  bool local_mode_active() override { return false; }
  std::string resolve_issuer_nif() override { return ""; }
  EventOutcome generate_periodic_summary(const std::string&) override { return EventWritten{}; }
};
// Reads find no bookkeeping and writes are dropped, so a real scheduler can run without a database
// behind it.
class NoUptime : public UptimeStore {
 public:
  std::optional<UptimeBookkeeping> get_uptime_bookkeeping(const std::string&) override { return std::nullopt; }
  void upsert_uptime_bookkeeping(const std::string&, std::int64_t, const std::string&) override {}
};

// SetUp builds no bridge object: a test makes its own or calls a build helper, because some must
// write settings or issuers to disk before construction.
class AppApiWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_to_stderr(false);
    set_app_data_dir_override(dir_.path());
  }
  void TearDown() override {
    // The bridge object goes first, while the data folder override and the quiet log still hold,
    // so whatever its destruction does stays within the test's folder.
    api_.reset();
    set_app_data_dir_override(std::nullopt);
    set_log_to_stderr(true);
  }
  // The file the bridge object opens in the test's data folder.
  std::string app_db_path() const { return DataFolders::moved_to(dir_.path()).database_file(); }
  // The bridge object on a file whose settings name local compliance, with one active issuer.
  void build_local_with_active_issuer() {
    // Written before the bridge object reads the file.
    auto settings = std::make_shared<SecureConfig>();
    settings->set("verifactu_mode", "local_compliance");
    // The repository works on a StorageService of its own, opened on the same file that the bridge
    // object opens afterwards.
    IssuerRepository repo(share_store(std::make_shared<StorageService>(app_db_path()), &StorageService::issuers),
                          settings);
    auto added = repo.add({{"nif", "B12345678"}, {"name", "Taller Sur SL"}, {"address", "Calle Mayor 1"}});
    // A failed ASSERT returns from this helper alone, not from the test. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a null api_.
    ASSERT_TRUE(added.ok()) << added.message();
    ASSERT_TRUE(repo.set_active("B12345678"));
    api_ =
        std::make_unique<AppApi>(nullptr, nubelia::api::OutsidePeers::loopback(), DataFolders::moved_to(dir_.path()));
  }
  // A bridge object with a recording event log and a real scheduler, bound to a page.
  void build_bound() {
    api_ =
        std::make_unique<AppApi>(nullptr, nubelia::api::OutsidePeers::loopback(), DataFolders::moved_to(dir_.path()));
    log_ = std::make_shared<RecordingEventLog>();
    scheduler_ =
        std::make_shared<EventSummaryScheduler>(std::make_shared<IdleSummaryLog>(), std::make_shared<NoUptime>());
    // Must come before bind_emitter, which hands the emitter to the attached log and starts the
    // attached scheduler. The attached log takes the place of the one the bridge object holds.
    api_->attach_event_log(log_, scheduler_);
    page_ = std::make_shared<RecordingPage>();
    api_->bind_emitter(std::make_shared<EventEmitter>(page_));
  }
  // Gives the queue a certificate of its own (nothing is sent before the first interval).
  void give_queue_certificate() {
    auto cert = dir_ / "cert.p12";
    // The content is no real certificate. That is enough for tests that start and stop the queue
    // without letting it send.
    nubelia::test::write_file(cert, "x");
    api_->queue()->update_certificate(cert.string(), "secret");
  }
  // Declared first and so destroyed last, after the members whose files live in it. The log,
  // scheduler and page below are shared with the bridge object so that tests can inspect them
  // after a shutdown.
  nubelia::test::TempDir dir_;
  std::unique_ptr<AppApi> api_;
  std::shared_ptr<RecordingEventLog> log_;
  std::shared_ptr<EventSummaryScheduler> scheduler_;
  std::shared_ptr<RecordingPage> page_;
};

// What the page reads of a chain check, byte for byte: keys, their order and their types.
TEST(ChainCheckAnswer, EachOutcomeKeepsItsShape) {
  struct Case {
    const char* what;
    ChainCheckOutcome checked;
    const char* answer;
  };
  // An outcome takes one of three shapes: a verdict with issuer and chain, a skip with its reason,
  // or a failure with its error.
  const Case cases[] = {
      {"sound", ChainCheck{.valid = true, .issuer_nif = "B11111111", .chain = "facturacion"},
       R"({"ok":true,"valid":true,"issuer_nif":"B11111111","chain":"facturacion"})"},
      {"broken", ChainCheck{.valid = false, .issuer_nif = "B11111111", .chain = "eventos"},
       R"({"ok":true,"valid":false,"issuer_nif":"B11111111","chain":"eventos"})"},
      {"not in local compliance", ChainCheck{.skipped = ChainCheck::Skip::not_local_mode},
       R"({"ok":true,"skipped":"not_local_mode"})"},
      {"no active issuer", ChainCheck{.skipped = ChainCheck::Skip::no_active_issuer},
       R"({"ok":true,"skipped":"no_active_issuer"})"},
      {"not run", ChainCheckOutcome(ChainCheckFailure::failed, "database is locked"),
       R"({"ok":false,"error":"database is locked","chain":"eventos"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "eventos" is the name to use when the check itself failed and so carries none. The sound
    // case is passed it too and must still answer its own chain, facturacion.
    EXPECT_EQ(api::chain_check_answer(c.checked, "eventos").dump(), c.answer);
  }
}

// What the bridge answers of an event-log append, byte for byte: keys, their order and types.
TEST(EventAnswer, EachOutcomeKeepsItsShape) {
  // Nine in the morning on 14 March 2025 as local time with an offset of one hour, which must
  // print as 2025-03-14T09:00:00+01:00.
  const DateTime start(LocalDateTime{date::local_days{date::year{2025} / 3 / 14}} + std::chrono::hours(9),
                       std::chrono::hours(1));
  // Six hours later at the same offset, so the period ends at 15:00:00+01:00.
  const DateTime end(start.local + std::chrono::hours(6), std::chrono::hours(1));
  const SummaryWritten summary{"periodic_6h", start, end, Json{{"CAMBIO_CONFIG_OT", 2}, {"SIF_APAGADO", 1}}};
  struct Case {
    const char* what;
    EventOutcome written;
    const char* answer;
  };
  // Two rules are easy to miss here. A summary adds its reason, period and counts even when the
  // append was skipped. A pending failure event answers ok false with a skipped key, where the
  // other failures carry an error.
  const Case cases[] = {
      {"written", EventWritten{.id = 7, .hash_value = "AB12", .issuer_nif = "B11111111"},
       R"({"ok":true,"id":7,"hash_value":"AB12","issuer_nif":"B11111111"})"},
      {"a summary written", EventWritten{.id = 8, .hash_value = "CD34", .issuer_nif = "B11111111", .summary = summary},
       R"({"ok":true,"id":8,"hash_value":"CD34","issuer_nif":"B11111111","reason":"periodic_6h",)"
       R"("period_start":"2025-03-14T09:00:00+01:00","period_end":"2025-03-14T15:00:00+01:00",)"
       R"("event_counts":{"CAMBIO_CONFIG_OT":2,"SIF_APAGADO":1}})"},
      {"a summary whose append met a gate",
       EventWritten{.skipped = EventWritten::Skip::not_local_mode, .summary = summary},
       R"({"ok":true,"skipped":"not_local_mode","reason":"periodic_6h",)"
       R"("period_start":"2025-03-14T09:00:00+01:00","period_end":"2025-03-14T15:00:00+01:00",)"
       R"("event_counts":{"CAMBIO_CONFIG_OT":2,"SIF_APAGADO":1}})"},
      {"not in local compliance", EventWritten{.skipped = EventWritten::Skip::not_local_mode},
       R"({"ok":true,"skipped":"not_local_mode"})"},
      {"no active issuer to summarise", EventWritten{.skipped = EventWritten::Skip::no_active_issuer},
       R"({"ok":true,"skipped":"no_active_issuer"})"},
      {"first run", EventWritten{.skipped = EventWritten::Skip::no_prior_events},
       R"({"ok":true,"skipped":"no_prior_events"})"},
      {"clean end before", EventWritten{.skipped = EventWritten::Skip::clean_shutdown},
       R"({"ok":true,"skipped":"clean_shutdown"})"},
      {"no active issuer to append for", EventOutcome(EventFailure::no_active_issuer, "no_active_issuer"),
       R"({"ok":false,"error":"no_active_issuer"})"},
      {"a failure event pending", EventOutcome(EventFailure::failure_event_pending, ""),
       R"({"ok":false,"skipped":"writing_failure_event"})"},
      {"store failed", EventOutcome(EventFailure::failed, "database is locked"),
       R"({"ok":false,"error":"database is locked"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing the dumped text makes the order of keys and the difference between 7 and "7" part
    // of the check.
    EXPECT_EQ(api::event_answer(c.written).dump(), c.answer);
  }
}

TEST(SystemIdentity, FromTheConfigurationAndTheIssuerCount) {
  Json config = verifactu_settings(kFallbackInstallationNumber);
  struct Case {
    std::int64_t issuers;
    bool several;
  } cases[] = {{0, false}, {1, false}, {2, true}, {7, true}};
  for (const auto& c : cases) {
    auto info = build_system_info(config, c.issuers);
    // The flag turns at the second issuer: 0 and 1 give false, 2 and 7 give true. multi_ot below
    // stays true whatever the count.
    EXPECT_EQ(info.indicador_multiples_ot, c.several) << c.issuers;
    EXPECT_FALSE(info.verifactu_only);
    EXPECT_FALSE(info.other_use);
    EXPECT_TRUE(info.multi_ot);
    EXPECT_EQ(info.producer_name, config["producer_name"]);
    EXPECT_EQ(info.producer_nif, config["producer_nif"]);
    EXPECT_EQ(info.system_name, config["system_name"]);
    EXPECT_EQ(info.system_id, config["system_id"]);
    EXPECT_EQ(info.version, config["version"]);
    EXPECT_EQ(info.installation_number, config["installation_number"]);
  }
  for (const char* key :
       {"producer_name", "producer_nif", "system_name", "system_id", "version", "installation_number"}) {
    // A fresh copy for each key, so one key is missing at a time and the throw can be put down to
    // it. A missing key must raise out_of_range instead of falling back to a default.
    Json partial = config;
    partial.erase(key);
    EXPECT_THROW(build_system_info(partial, 1), std::out_of_range) << key;
  }
}

TEST_F(AppApiWiring, TheIdentityCountsTheIssuersOnceAtConstruction) {
  api_ = std::make_unique<AppApi>(nullptr, nubelia::api::OutsidePeers::loopback(), DataFolders::moved_to(dir_.path()));
  EXPECT_FALSE(api_->system_identity().indicador_multiples_ot);
  {
    // The rows go straight into the table, past the repository, and the block closes the
    // connection before the bridge object is taken down. Two rows are the smallest count that
    // turns the flag.
    auto db = api_->storage()->database().connect();
    db.exec("INSERT INTO issuers (nif, name) VALUES ('B11111111', 'Uno'), ('B22222222', 'Dos')");
  }
  EXPECT_FALSE(api_->system_identity().indicador_multiples_ot);  // not rebuilt while running
  api_.reset();
  api_ = std::make_unique<AppApi>(nullptr, nubelia::api::OutsidePeers::loopback(), DataFolders::moved_to(dir_.path()));
  // The new bridge object opens the same file and counts two issuers, so its identity differs from
  // the one before.
  EXPECT_TRUE(api_->system_identity().indicador_multiples_ot);
}

// The peers the bridge is given are the ones its services reach: the queue asks the given
// probe, and backups go to the given server unless the settings name another.
TEST_F(AppApiWiring, TheOutsidePeersItIsGivenAreTheOnesItsServicesReach) {
  std::atomic<int> probes = 0;
  // The probe counts its calls and reports no connection, so a trigger ends there and nothing is
  // sent.
  const OutsidePeers peers{[&probes] {
                             ++probes;
                             return false;
                           },
                           "https://127.0.0.1:7"};
  api_ = std::make_unique<AppApi>(nullptr, peers, DataFolders::moved_to(dir_.path()));
  ASSERT_TRUE(api_->backups());
  EXPECT_EQ(api_->backups().state->server_url(), "https://127.0.0.1:7");
  // The path need not exist. With a certificate set the trigger gets as far as the probe, as the
  // count of 1 and the connection error show.
  api_->queue()->update_certificate("/nonexistent/certificate.p12", "secret");
  EXPECT_FALSE(api_->queue()->trigger_now());
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(api_->queue()->last_error(), std::optional<std::string>("No internet connection"));

  api_.reset();
  api_ = std::make_unique<AppApi>(nullptr, peers, DataFolders::moved_to(dir_.path()));
  // Saved through one bridge object and checked on the next, so the address must survive on disk
  // and win over the one in peers: port 8 instead of 7.
  api_->secure_config()->set("backup_server_url", "https://127.0.0.1:8");
  api_.reset();
  api_ = std::make_unique<AppApi>(nullptr, peers, DataFolders::moved_to(dir_.path()));
  EXPECT_EQ(api_->backups().state->server_url(), "https://127.0.0.1:8");
}

TEST_F(AppApiWiring, ConstructionBuildsTheServicesButStartsNeitherTheQueueNorTheScheduler) {
  api_ = std::make_unique<AppApi>(nullptr, nubelia::api::OutsidePeers::loopback(), DataFolders::moved_to(dir_.path()));
  ASSERT_TRUE(api_->invoices());
  // One record store for all: issuing writes through the aggregate's own stores.
  const InvoiceStores& stores = api_->invoices()->stores;
  // Addresses are compared, so a second store opened on the same file would fail here even though
  // it held the same rows.
  EXPECT_EQ(stores.invoices.get(), &api_->storage()->invoices());
  EXPECT_EQ(stores.issuers.get(), &api_->storage()->issuers());
  EXPECT_EQ(stores.customers.get(), &api_->storage()->customers());
  EXPECT_TRUE(api_->invoices()->document_service);
  scheduler_ =
      std::make_shared<EventSummaryScheduler>(std::make_shared<IdleSummaryLog>(), std::make_shared<NoUptime>());
  // Attaching must not start the scheduler; that is left to bind_emitter, as the next test shows.
  api_->attach_event_log(std::make_shared<RecordingEventLog>(), scheduler_);
  EXPECT_FALSE(api_->queue()->is_running());
  EXPECT_FALSE(scheduler_->is_running());
}

TEST_F(AppApiWiring, BindingHandsTheEmitterToTheEventLogAndStartsTheSchedulerOnce) {
  build_bound();
  EXPECT_EQ(log_->emitter(), api_->emitter());
  EXPECT_TRUE(scheduler_->is_running());

  // A second binding replaces the emitter everywhere; the running scheduler is left as is.
  auto second = std::make_shared<EventEmitter>(page_);
  api_->bind_emitter(second);
  EXPECT_EQ(api_->emitter(), second);
  EXPECT_EQ(log_->emitter(), second);
  // A false answer from start means the scheduler was already running, so the second binding did
  // not stop it.
  EXPECT_FALSE(scheduler_->start());

  // An event log that refuses the emitter does not keep the bridge object from binding.
  nubelia::test::LogCapture capture("api.app_api");
  // From here on the recording log refuses an emitter, so the third binding meets a failure
  // halfway through.
  log_->fail_emitter = true;
  auto third = std::make_shared<EventEmitter>(page_);
  api_->bind_emitter(third);
  EXPECT_EQ(api_->emitter(), third);
  ASSERT_FALSE(capture.lines().empty());
  // rfind with position 0 is a starts-with test, which leaves the error text after the prefix
  // open.
  EXPECT_EQ(capture.lines()[0].rfind("error - event_log_service emitter wiring failed", 0), 0u);
}

TEST_F(AppApiWiring, ShutdownRunsItsStepsInOrderOncePerProcess) {
  build_bound();
  give_queue_certificate();
  // Started through the page's own command, so that the queue is running when the shutdown begins
  // and its stop can be observed.
  ASSERT_EQ(api_->call("toggle_background_service", Json::array()).result, (Json{{"ok", true}, {"running", true}}));
  // What holds when the event log writes its shutdown entries.
  bool scheduler_running_then = true, queue_running_then = false;
  // Both flags start with the opposite of the value expected below, so an observer that is never
  // reached fails the checks instead of passing unnoticed.
  log_->observe = [&](const std::string& step) {
    if (step != "on_app_shutdown") return;
    scheduler_running_then = scheduler_->is_running();
    queue_running_then = api_->queue()->is_running();
  };
  // The page's quit command and the shell's call after the loop, overlapping.
  std::thread page([&] { api_->call("quit_app", Json::array()); });
  api_->shutdown();
  page.join();
  api_->shutdown();

  // One on_app_shutdown in spite of the overlapping and repeated calls.
  EXPECT_EQ(log_->calls(), (std::vector<std::string>{"set_emitter", "on_app_shutdown"}));
  // These four checks give the order: the scheduler has stopped before the log writes its entry,
  // the queue is still running at that moment, and both are stopped at the end.
  EXPECT_FALSE(scheduler_running_then);
  EXPECT_TRUE(queue_running_then);
  EXPECT_FALSE(scheduler_->is_running());
  EXPECT_FALSE(api_->queue()->is_running());
  auto scripts = page_->scripts();
  ASSERT_FALSE(scripts.empty());
  // The queue's stop is the last thing the page hears, so the emitter has to keep working until
  // the queue is down.
  EXPECT_EQ(scripts.back(), event_script("queue:status",
                                         "{\"status\": \"stopped\", \"details\": {}, \"pending_count\": 0, "
                                         "\"service_running\": false, \"last_error\": \"\", "
                                         "\"time_until_next\": 0, \"next_submission_time\": null}"));
}

TEST_F(AppApiWiring, AFailedShutdownEntryDoesNotKeepTheQueueRunning) {
  build_bound();
  give_queue_certificate();
  ASSERT_TRUE(api_->queue()->start());
  // The recording log now fails its shutdown entry, which comes before the queue's stop in the
  // order checked above.
  log_->fail_shutdown = true;
  nubelia::test::LogCapture capture("api.app_api");
  api_->shutdown();
  EXPECT_FALSE(api_->queue()->is_running());
  EXPECT_FALSE(scheduler_->is_running());
  auto lines = capture.lines();
  // Exactly one line: the failed step is reported once and the steps after it add nothing.
  ASSERT_EQ(lines.size(), 1u);
  // The newline belongs to the same captured line: the step's name comes first and the exception's
  // text follows it, which is why "disk full" is looked for in lines[0] as well.
  EXPECT_EQ(lines[0].rfind("error - event_log_service.on_app_shutdown failed\n", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("disk full"), std::string::npos);
}

TEST_F(AppApiWiring, ChainChecksAnswerForEachChain) {
  // The answers of the two checks when they work. A failing case replaces its own half with an
  // error and leaves the other half as it is.
  Json facturacion_ok = {{"ok", true}, {"valid", true}, {"issuer_nif", "B12345678"}, {"chain", "facturacion"}};
  Json eventos_ok = {{"ok", true}, {"skipped", "no_active_issuer"}};
  struct Case {
    const char* name;
    bool fail_facturacion, fail_eventos;
    Json expected;
    std::vector<std::string> logged;
  } cases[] = {
      {"both answer", false, false, Json{{"ok", true}, {"facturacion", facturacion_ok}, {"eventos", eventos_ok}}, {}},
      {"event chain fails",
       false,
       true,
       Json{{"ok", true},
            {"facturacion", facturacion_ok},
            {"eventos", {{"ok", false}, {"error", "chain unreadable"}, {"chain", "eventos"}}}},
       {"run_eventos_anomaly_check failed"}},
      {"invoice chain fails, event chain still checked",
       true,
       false,
       Json{{"ok", true},
            {"facturacion", {{"ok", false}, {"error", "store locked"}, {"chain", "facturacion"}}},
            {"eventos", eventos_ok}},
       {"run_facturacion_anomaly_check failed"}},
  };
  build_bound();
  for (const auto& c : cases) {
    log_->fail_facturacion = c.fail_facturacion;
    log_->fail_eventos = c.fail_eventos;
    // A new capture for each case, so the count of lines below covers that case alone.
    nubelia::test::LogCapture capture("api.app_api");
    auto out = api_->call("verify_integrity_chains", Json::array());
    ASSERT_TRUE(out.resolved) << c.name;
    // The outer ok stays true even when a check fails, so a reader has to look at the ok inside
    // each chain.
    EXPECT_EQ(out.result, c.expected) << c.name;
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), c.logged.size()) << c.name;
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].rfind("error - " + c.logged[i], 0), 0u) << c.name << ": " << lines[i];
  }
  auto calls = log_->calls();
  // The first recorded call is set_emitter from the binding and is skipped. The other six are
  // three cases of two checks, with the invoice chain first and the event chain run even after the
  // invoice check failed.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()),
            (std::vector<std::string>{"facturacion", "eventos", "facturacion", "eventos", "facturacion", "eventos"}));
}

TEST_F(AppApiWiring, WithoutAnEventLogBothChecksAnswerTheirFailure) {
  api_ = std::make_unique<AppApi>(nullptr, nubelia::api::OutsidePeers::loopback(), DataFolders::moved_to(dir_.path()));
  // Takes away the event log and the scheduler that the bridge object had, leaving it with
  // neither.
  api_->attach_event_log(nullptr, nullptr);
  auto out = api_->verify_integrity_chains();
  EXPECT_EQ(out["ok"], true);
  for (const char* chain : {"facturacion", "eventos"}) {
    // A missing log is answered chain by chain, in the shape of a failed check, so the page needs
    // no special case for it.
    EXPECT_EQ(out[chain]["ok"], false) << chain;
    EXPECT_EQ(out[chain]["chain"], chain);
    EXPECT_TRUE(out[chain]["error"].is_string());
  }
  api_->shutdown();  // nothing to stop or write, nothing fails
}

TEST_F(AppApiWiring, TheQueueSwitchUsesTheQueuesOwnCertificateAndAnnouncesEachChange) {
  build_bound();
  // A password saved in the settings after start-up does not reach the queue by itself.
  api_->secure_config()->set("certificate_password", "later");
  // With the password in the settings alone, the switch has to refuse and give its reason, and the
  // queue stays stopped.
  EXPECT_EQ(api_->call("toggle_background_service", Json::array()).result,
            (Json{{"ok", false}, {"running", false}, {"reason", "no_certificate"}}));
  // A refused switch changes nothing, so the page gets no event.
  EXPECT_TRUE(page_->scripts().empty());

  give_queue_certificate();
  EXPECT_EQ(api_->call("toggle_background_service", Json::array()).result, (Json{{"ok", true}, {"running", true}}));
  EXPECT_EQ(api_->call("get_queue_status", Json::array()).result["service_running"], true);
  EXPECT_EQ(api_->call("toggle_background_service", Json::array()).result, (Json{{"ok", true}, {"running", false}}));

  auto scripts = page_->scripts();
  // Two events for two changes: neither the refusal nor the status read in between adds one.
  ASSERT_EQ(scripts.size(), 2u);
  // The text stops at time_until_next because that value depends on the clock. The stopped event
  // can be compared whole, since its time is 0 and its next submission null.
  const std::string started =
      "window.pyEvents && window.pyEvents.emit(\"queue:status\", {\"status\": \"started\", \"details\": {}, "
      "\"pending_count\": 0, \"service_running\": true, \"last_error\": \"\", \"time_until_next\": ";
  EXPECT_EQ(scripts[0].rfind(started, 0), 0u) << scripts[0];
  EXPECT_EQ(scripts[1], event_script("queue:status",
                                     "{\"status\": \"stopped\", \"details\": {}, \"pending_count\": 0, "
                                     "\"service_running\": false, \"last_error\": \"\", "
                                     "\"time_until_next\": 0, \"next_submission_time\": null}"));
}

TEST_F(AppApiWiring, AnAcceptedRecordIsAnnounced) {
  build_bound();
  api_->on_invoice_accepted(42, "A2025000007", "AceptadoConErrores");
  // The whole list is compared, so the record must be announced exactly once, with the status
  // passed on as it was given.
  EXPECT_EQ(page_->scripts(),
            (std::vector<std::string>{event_script(
                "invoice:accepted",
                "{\"invoice_id\": 42, \"invoice_number\": \"A2025000007\", \"status\": \"AceptadoConErrores\"}")}));
}

// The bridge object builds the real event log on its own store: start-up and shutdown are
// chained for the active issuer in local mode, and both chains check out afterwards.
TEST_F(AppApiWiring, TheEventLogChainsStartUpAndShutdownOfTheActiveIssuer) {
  ASSERT_NO_FATAL_FAILURE(build_local_with_active_issuer());
  ASSERT_NE(api_->event_log(), nullptr);
  ASSERT_NE(api_->summary_scheduler(), nullptr);
  page_ = std::make_shared<RecordingPage>();
  api_->bind_emitter(std::make_shared<EventEmitter>(page_));
  // The start-up entry is requested by hand here; the shutdown entry comes from api_->shutdown()
  // below. Both need local mode and an active issuer, which the helper has set up.
  EXPECT_EQ(api_->event_log()->on_app_startup()["ok"], true);
  auto checks = api_->verify_integrity_chains();
  EXPECT_EQ(checks["facturacion"]["ok"], true) << checks.dump();
  EXPECT_EQ(checks["eventos"]["ok"], true) << checks.dump();
  api_->shutdown();

  // A second StorageService on the same file, opened after the shutdown, so what is checked is
  // what reached the disk.
  StorageService store(app_db_path());
  std::vector<std::string> types;
  for (const auto& row : store.events().get_events("B12345678", "", "", "", 100)) types.push_back(row.event_type);
  // The types are searched for, not compared as a list, so other events may stand beside them. The
  // order of the two entries is therefore not checked here.
  EXPECT_NE(std::find(types.begin(), types.end(), "SIF_ARRANQUE_NO_VERIFACTU"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "SIF_APAGADO"), types.end());
  EXPECT_TRUE(store.events().verify_event_chain("B12345678"));
}

// An append the store refuses is answered, not raised, and the row's error is its text.
TEST_F(AppApiWiring, AFailedAppendIsAnsweredWithTheStoresError) {
  ASSERT_NO_FATAL_FAILURE(build_local_with_active_issuer());
  {
    StorageService store(app_db_path());
    // The trigger aborts inserts into eventos while other tables stay writable. It is stored in
    // the database file, so it also binds the bridge object's own connections, and its message is
    // the text expected as the error.
    store.database().connect().exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON eventos BEGIN SELECT RAISE(ABORT, 'disk refused the row'); END");
  }
  // The braces run the three appends from left to right before the loop body sees the first
  // answer. All three ways in must give the same answer.
  for (const Json& answer : {api_->event_log()->record_event("CAMBIO_CONFIG_OT", Json{{"n", 1}}),
                             api_->event_log()->on_app_startup(), api_->event_log()->on_app_shutdown()})
    EXPECT_EQ(answer.dump(), R"({"ok":false,"error":"disk refused the row"})");
  // The log's entry is refused once more during this shutdown, which still has to complete.
  api_->shutdown();
}

// The bridge builds the backups on its own database with the idle schedule on: a
// backup is announced to the page and stamped in the settings, and a restore of it is
// chained in the active issuer's event log.
TEST_F(AppApiWiring, TheBackupsAnnounceEachBackupAndLogARestore) {
  set_log_to_stderr(false);
  // Written before the bridge object reads the file.
  auto settings = std::make_shared<SecureConfig>();
  // Local mode and an active issuer are needed for the later restore to be chained: the event is
  // counted under that issuer's number.
  settings->set("verifactu_mode", "local_compliance");
  IssuerRepository repo(share_store(std::make_shared<StorageService>(app_db_path()), &StorageService::issuers),
                        settings);
  ASSERT_TRUE(repo.add({{"nif", "B12345678"}, {"name", "Taller Sur SL"}, {"address", "Calle Mayor 1"}}).ok());
  ASSERT_TRUE(repo.set_active("B12345678"));
  api_ = std::make_unique<AppApi>(nullptr, nubelia::api::OutsidePeers::loopback(), DataFolders::moved_to(dir_.path()));
  page_ = std::make_shared<RecordingPage>();
  api_->bind_emitter(std::make_shared<EventEmitter>(page_));

  auto backups = api_->backups();
  ASSERT_TRUE(backups);
  // No test code starts the schedule; it must be running by itself at this point.
  EXPECT_EQ(backups.schedule->get_backup_status()["scheduler_running"], true);
  EXPECT_EQ(backups.state->db_path(), api_->storage()->database().path());
  const BackupResult made = backups.maker->force_backup(false);
  ASSERT_TRUE(made.ok()) << made.message();
  // The stamp in the settings must equal the timestamp in the result, so both come from the same
  // backup.
  EXPECT_EQ(api_->secure_config()->get("backup_settings")["last_backup"], made->timestamp);
  bool announced = false;
  for (const auto& script : page_->scripts()) {
    // The page may hold other scripts as well, so the flag gathers a match from any position.
    announced = announced || script.find("\"backup:complete\"") != std::string::npos;
  }
  EXPECT_TRUE(announced);

  // Counted before the restore and compared as a difference, so rows already present do not
  // matter.
  const auto before = api_->storage()->events().count_events("B12345678", "RESTAURACION_COPIA");
  const RestoreResult restored = backups.restore->restore_backup(made->local_path);
  ASSERT_TRUE(restored.ok()) << restored.message();
  // The extra row has to be there once the data has come back: an entry written to the old data
  // would be lost with it. The chain check then shows that the new row links to the restored ones.
  EXPECT_EQ(api_->storage()->events().count_events("B12345678", "RESTAURACION_COPIA"), before + 1);
  EXPECT_TRUE(api_->storage()->events().verify_event_chain("B12345678"));
  api_->shutdown();
  // backups is a copy taken before the shutdown, so the schedule can still be asked and must
  // report that it has stopped.
  EXPECT_EQ(backups.schedule->get_backup_status()["scheduler_running"], false);
}

}  // namespace
}  // namespace nubelia::api
