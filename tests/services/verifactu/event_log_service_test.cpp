// The event log over a real store file: the append path, start-up and shutdown entries,
// summaries, anomaly checks, and the summary scheduler driven by its clock.
#include "services/verifactu/event_log_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/secure_config.h"
#include "support/active_issuer_of.h"
#include "support/app_data_support.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "utils/json.h"
#include "utils/timezone.h"

using namespace nubelia;
namespace fs = std::filesystem;

namespace {

thread_local std::string thread_issuer;  // an issuer per thread for the concurrent appends

// Runs the service over a real database in a temporary folder, with a clock, a page and an active
// issuer the tests control. dir is declared before store because the database path is made from
// it, and members are built in order of declaration and destroyed in reverse.
class EventLogTest : public ::testing::Test {
 protected:
  test::ScopedAppDataDir app_data;
  std::shared_ptr<SecureConfig> settings = std::make_shared<SecureConfig>();
  test::TempDir dir;
  std::shared_ptr<StorageService> store = std::make_shared<StorageService>((dir / "invoices.db").string());
  // Stored with the events as system_info; its version also becomes the detail of the start-up
  // event.
  const SystemInfo identity{.producer_name = "Nubelia",
                            .producer_nif = "B00000000",
                            .version = "5.6.2",
                            .installation_number = "0000000000000007",
                            .verifactu_only = false};

  std::mutex mutex;  // guards what the service's threads touch below
  std::string active = "B11111111";
  std::vector<std::pair<std::string, Json>> page_events;
  // 09:00 UTC on 14 March 2025, which is 10:00 in Madrid, still on winter time (+01:00). The first
  // reading is 09:00:01.
  SysTime clock_now = SysTime{date::sys_days{date::year{2025} / 3 / 14}.time_since_epoch() + std::chrono::hours(9)};

  void SetUp() override {
    // Every reading of the clock is one second later than the one before.
    set_clock_for_tests([this] {
      // The clock may be read from several appending threads at once.
      std::lock_guard guard(mutex);
      clock_now += std::chrono::seconds(1);
      return clock_now;
    });
  }
  // The clock function captures this, so it has to be taken out before the fixture is destroyed.
  void TearDown() override { set_clock_for_tests({}); }

  // Builds a service over the fixture's shared store and settings, so a mode set later in a test
  // reaches a service that already exists. Without an XML writer the events are appended with no
  // signed record. What the service sends to the page ends up in page_events.
  std::shared_ptr<EventLogService> make_log(std::shared_ptr<const EventXmlWriter> xml = {}) {
    return std::make_shared<EventLogService>(
        EventLogStores::of(store), std::move(xml),
        [this](const std::string& channel, const Json& payload) {
          std::lock_guard guard(mutex);
          page_events.emplace_back(channel, payload);
        },
        identity, settings, fallback_path(), test::active_issuer_of([this] {
          // A thread's own issuer wins over the shared one. It is thread-local and needs no lock,
          // while active does.
          if (!thread_issuer.empty()) return thread_issuer;
          std::lock_guard guard(mutex);
          return active;
        }));
  }

  void set_active(const std::string& nif) {
    std::lock_guard guard(mutex);
    active = nif;
  }

  // The issuer's events, oldest first.
  std::vector<Json> chain(const std::string& nif) {
    std::vector<Json> rows;
    // The limit is far above what the tests append, so the whole chain comes back; the store
    // returns it newest first.
    for (const StoredEvent& row : store->events().get_events(nif, "", "", "", 100000)) rows.push_back(row.to_dict());
    std::reverse(rows.begin(), rows.end());
    return rows;
  }
  std::vector<std::string> types(const std::string& nif) {
    std::vector<std::string> out;
    for (const auto& r : chain(nif)) out.push_back(r["event_type"]);
    return out;
  }

  // Makes the store refuse rows of a type (every row when empty), as a failing disk would.
  void refuse_inserts(const std::string& type = {}) {
    // The trigger is part of the database file, so it also acts on the connections the service
    // opens, not just on this one.
    auto db = store->database().connect();
    // The type is pasted into the SQL between quotes and must not contain one itself. The text
    // given to RAISE is what the tests look for in the outcome's message.
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON eventos " +
            (type.empty() ? std::string() : "WHEN NEW.event_type = '" + type + "' ") +
            "BEGIN SELECT RAISE(ABORT, 'disk refused the row'); END");
  }

  fs::path fallback_path() { return fs::path(app_data.folders().data()) / "aeat_communication.log"; }
  std::vector<std::string> fallback_lines() {
    std::vector<std::string> lines;
    // No file means that nothing has fallen back yet, which counts as no lines.
    if (!fs::exists(fallback_path())) return lines;
    std::istringstream in(test::read_file(fallback_path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Returns copies made under the lock, so a test can go through them while the service may still
  // be sending.
  std::vector<Json> pages(const std::string& channel) {
    std::lock_guard guard(mutex);
    std::vector<Json> out;
    for (const auto& [c, p] : page_events)
      if (c == channel) out.push_back(p);
    return out;
  }
};

// The keys come in the order the object holds them, so comparisons with this list also fix the
// order in which the keys were written.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The stored row's fingerprint recomputed from its own fields.
bool fingerprint_holds(const Json& row) {
  // Uses the row's own previous_hash, so this shows that the row was not altered after hashing,
  // not that it links to the event before it; verify_chain() or a comparison of hashes covers
  // that.
  RegistroEvento record = RegistroEvento::from_dict(row);
  return HashService().verify_event_hash(record, record.previous_hash, row["hash_value"].get<std::string>());
}

}  // namespace

// ---- the append path ----------------------------------------------------------------------

TEST_F(EventLogTest, EventsChainPerIssuerAndAreAnnounced) {
  auto log = make_log();
  const EventOutcome first = log->record_event("SIF_ARRANQUE_NO_VERIFACTU", Json{{"version", "5.6.2"}});
  ASSERT_TRUE(first) << first.message();
  EXPECT_EQ(first->skipped, EventWritten::Skip::none);
  EXPECT_FALSE(first->summary);
  EXPECT_EQ(first->issuer_nif, "B11111111");
  const std::string hash = first->hash_value;
  // The fingerprint is 64 hexadecimal digits in upper case.
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  const EventOutcome second = log->record_event("CAMBIO_CONFIG_OT");
  auto rows = chain("B11111111");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["previous_hash"], "");
  EXPECT_EQ(rows[0]["previous_event_id"], "");
  EXPECT_EQ(rows[0]["is_first_record"], true);
  EXPECT_EQ(rows[0]["system_info"], identity.to_dict());
  EXPECT_EQ(rows[1]["previous_hash"], hash);
  // The id of the previous event is kept as text, and is empty for the first one.
  EXPECT_EQ(rows[1]["previous_event_id"], std::to_string(first->id));
  EXPECT_EQ(rows[1]["is_first_record"], false);
  EXPECT_EQ(rows[1]["event_detail"], Json::object());
  for (const auto& row : rows) EXPECT_TRUE(fingerprint_holds(row)) << row.dump();

  auto appended = pages("events:appended");
  // One announcement per stored event, in the order of the appends.
  ASSERT_EQ(appended.size(), 2u);
  EXPECT_EQ(appended[0], (Json{{"id", first->id},
                               {"event_type", "SIF_ARRANQUE_NO_VERIFACTU"},
                               {"issuer_nif", "B11111111"},
                               {"hash_value", hash},
                               {"is_first_record", true}}));
  EXPECT_EQ(appended[1]["is_first_record"], false);

  // Another issuer starts a chain of its own; the first one's goes on where it was.
  set_active("B22222222");
  log->record_event("CAMBIO_CONFIG_OT").discard();
  set_active("B11111111");
  log->record_event("CAMBIO_CONFIG_OT").discard();
  EXPECT_EQ(chain("B22222222")[0]["is_first_record"], true);
  // The other issuer's event was stored in between, yet this one links to the previous event of
  // its own issuer.
  EXPECT_EQ(chain("B11111111")[2]["previous_hash"], second->hash_value);
  for (const std::string nif : {"B11111111", "B22222222", ""}) {
    EXPECT_EQ(log->verify_chain(nif).value(), (EventChainCheck{true, nif})) << nif;
  }
}

TEST_F(EventLogTest, IssuingRecordsItsSigningFailures) {
  // Held through the narrower interface to show that recording a failure needs nothing else of the
  // event log.
  std::shared_ptr<SigningFailureLog> issuing_side = make_log();
  const EventOutcome result =
      issuing_side->record_signing_failure("invoice_xml:F1-2025-000001", "no signing certificate");
  EXPECT_TRUE(result) << result.message();
  auto rows = chain("B11111111");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["event_type"], "FALLO_GENERACION_HUELLA_FIRMA");
  EXPECT_EQ(rows[0]["event_detail"],
            (Json{{"context", "invoice_xml:F1-2025-000001"}, {"error", "no signing certificate"}}));
}

TEST_F(EventLogTest, GatesSkipWithoutWriting) {
  auto log = make_log();
  settings->set("verifactu_mode", "production");
  // Outside local mode the outcome is a success that carries a reason for skipping, not a failure.
  const EventOutcome not_local = EventWritten{.skipped = EventWritten::Skip::not_local_mode};
  EXPECT_EQ(log->record_event("CAMBIO_CONFIG_OT"), not_local);
  EXPECT_EQ(log->record_signing_failure("invoice_xml:F1-1", "x"), not_local);
  // Verifying an existing chain still works in this mode; only the appends are held back.
  EXPECT_TRUE(log->verify_chain("B11111111"));

  settings->set("verifactu_mode", "disabled");  // the legacy name of local mode
  EXPECT_TRUE(log->record_event("CAMBIO_CONFIG_OT"));
  settings->set("verifactu_mode", "local_compliance");
  set_active("");
  // A missing issuer is reported as a failure, unlike the skip for the mode.
  EXPECT_EQ(log->record_event("CAMBIO_CONFIG_OT"), EventOutcome(EventFailure::no_active_issuer, "no_active_issuer"));

  // The one event is the append made in "disabled" mode. The refused calls left no row, no
  // announcement and no fallback line.
  EXPECT_EQ(store->events().count_events(), 1);
  EXPECT_EQ(pages("events:appended").size(), 1u);
  EXPECT_TRUE(fallback_lines().empty());
}

TEST_F(EventLogTest, SignedXmlIsStoredAndItsFailureDoesNotStopTheAppend) {
  // The second signing fails; the record is complete when it is signed: fingerprint, stamp
  // and identity.
  class Writer : public EventXmlWriter {
   public:
    std::string event_xml(const RegistroEvento& record) const override {
      // The counter is mutable because event_xml() is const. The first event gets its XML and the
      // second one throws.
      if (++calls_ == 2) throw std::runtime_error("no certificate");
      return "<RegistroEvento huella=\"" + record.hash_value + "\"/>";
    }

   private:
    mutable int calls_ = 0;
  };
  auto log = make_log(std::make_shared<const Writer>());
  const EventOutcome a = log->record_event("CAMBIO_CONFIG_OT");
  const EventOutcome b = log->record_event("CAMBIO_CONFIG_OT");
  ASSERT_TRUE(a && b);
  auto rows = chain("B11111111");
  // The XML holds the same fingerprint as the row, so signing comes after hashing. A writer called
  // earlier would have seen an empty hash_value.
  EXPECT_EQ(rows[0]["signed_xml"], "<RegistroEvento huella=\"" + a->hash_value + "\"/>");
  // The event whose signing failed is stored all the same, with an empty signed_xml.
  EXPECT_EQ(rows[1]["signed_xml"], "");
}

TEST_F(EventLogTest, PageFailuresDoNotReachTheAppend) {
  auto log = make_log();
  // The emitter runs as part of the append, so an exception from it has to be caught before it
  // reaches the caller. An empty emitter, set next, has to be accepted as well.
  log->set_emitter([](const std::string&, const Json&) { throw std::runtime_error("page gone"); });
  EXPECT_TRUE(log->record_event("CAMBIO_CONFIG_OT"));
  log->set_emitter({});
  EXPECT_TRUE(log->record_event("CAMBIO_CONFIG_OT"));
  EXPECT_EQ(store->events().count_events(), 2);
}

TEST_F(EventLogTest, FailedAppendLeavesOneLinkedFailureEvent) {
  auto log = make_log();
  const EventOutcome good = log->record_event("SIF_ARRANQUE_NO_VERIFACTU");
  ASSERT_TRUE(good);
  // Refuses this one type, so the failure event that follows can still be written.
  refuse_inserts("CAMBIO_CONFIG_OT");
  const EventOutcome result = log->record_event("CAMBIO_CONFIG_OT", Json{{"section", "fiscal"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.code(), EventFailure::failed);
  EXPECT_NE(result.message().find("disk refused the row"), std::string::npos);

  auto rows = chain("B11111111");
  // The refused event left no row of its own: the chain holds the good event and the failure
  // event.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["event_type"], "FALLO_GENERACION_HUELLA_FIRMA");
  EXPECT_EQ(keys_of(rows[1]["event_detail"]), (std::vector<std::string>{"context", "error"}));
  EXPECT_EQ(rows[1]["event_detail"]["context"], "append:CAMBIO_CONFIG_OT");
  EXPECT_EQ(rows[1]["event_detail"]["error"], result.message());
  // The failure event links to the last event that was stored, so the chain stays whole although
  // an append was lost.
  EXPECT_EQ(rows[1]["previous_hash"], good->hash_value);
  EXPECT_TRUE(log->verify_chain("B11111111")->valid);
  EXPECT_EQ(pages("events:appended").back()["event_type"], "FALLO_GENERACION_HUELLA_FIRMA");
  // The fallback file is for the case where the failure event cannot be stored either.
  EXPECT_TRUE(fallback_lines().empty());

  // Ordinary appends go on afterwards.
  EXPECT_TRUE(log->record_event("SIF_APAGADO"));
}

TEST_F(EventLogTest, StoreFailingEverywhereEndsInOneFallbackLineEach) {
  auto log = make_log();
  // With every row refused, both the event and the failure event meant to report it are lost,
  // which is the double fault named in the line.
  refuse_inserts();
  const EventOutcome result = log->record_event("CAMBIO_CONFIG_OT");
  EXPECT_FALSE(result);
  auto lines = fallback_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] EventLogService fallback: double-fault on FALLO_GENERACION_HUELLA_FIRMA: "),
            std::string::npos);
  EXPECT_EQ(lines[0].rfind("[2025-03-14T10:", 0), 0u) << lines[0];  // Madrid time of the failure

  const EventOutcome signing = log->record_signing_failure("invoice_xml:F1-000001", "bad key");
  EXPECT_FALSE(signing);
  // A signing failure is itself a failure event, so its refusal adds one line and does not set off
  // another failure event: two calls, two lines.
  EXPECT_EQ(fallback_lines().size(), 2u);
  EXPECT_EQ(store->events().count_events(), 0);
  EXPECT_TRUE(pages("events:appended").empty());

  // A fallback file that cannot be written is only logged.
  fs::remove(fallback_path());
  // A folder in place of the file makes opening it fail. The append still returns its failure and
  // does not throw.
  fs::create_directories(fallback_path());
  EXPECT_FALSE(log->record_event("CAMBIO_CONFIG_OT"));
}

TEST_F(EventLogTest, ConcurrentAppendsKeepOneChainPerIssuer) {
  auto log = make_log();
  const std::vector<std::string> issuers = {"B11111111", "B22222222"};
  std::vector<std::thread> threads;
  // Six threads take turns between two issuers and append 8 events each, so every issuer gets 3 x
  // 8 = 24.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      thread_issuer = issuers[t % 2];
      for (int i = 0; i < 8; ++i) EXPECT_TRUE(log->record_event("CAMBIO_CONFIG_OT", Json{{"n", i}}));
    });
  }
  // The rows are read only after the threads have ended, when the chains no longer change.
  for (auto& th : threads) th.join();
  for (const auto& nif : issuers) {
    auto rows = chain(nif);
    ASSERT_EQ(rows.size(), 24u);
    EXPECT_TRUE(log->verify_chain(nif)->valid);
    std::set<std::string> links;
    // Two appends that read the same last event would store the same previous_hash, and the set
    // would be smaller than the chain. The empty link of the first event counts once as well.
    for (const auto& r : rows) links.insert(r["previous_hash"].get<std::string>());
    EXPECT_EQ(links.size(), rows.size()) << "two events linked to one predecessor";
  }
  EXPECT_TRUE(log->verify_chain()->valid);
}

// ---- start-up, shutdown and summaries ---------------------------------------------------

TEST_F(EventLogTest, RunsOfTheApplicationOnTheChain) {
  auto log = make_log();
  // First start ever.
  EXPECT_EQ(log->reconcile_shutdown(), EventOutcome(EventWritten{.skipped = EventWritten::Skip::no_prior_events}));
  // The start event is the first row: with no earlier events there is no run to close.
  EXPECT_TRUE(log->on_app_startup());
  EXPECT_EQ(chain("B11111111")[0]["event_detail"], (Json{{"version", "5.6.2"}}));
  log->record_event("CAMBIO_CONFIG_OT").discard();
  // Writes two events, the summary and then SIF_APAGADO. The summary therefore cannot count the
  // shutdown event that follows it.
  EXPECT_TRUE(log->on_app_shutdown());
  EXPECT_EQ(types("B11111111"), (std::vector<std::string>{"SIF_ARRANQUE_NO_VERIFACTU", "CAMBIO_CONFIG_OT",
                                                          "RegistroResumenEventos", "SIF_APAGADO"}));
  auto rows = chain("B11111111");
  EXPECT_EQ(rows[2]["event_detail"]["reason"], "shutdown");
  // Types in the order first met, newest first.
  EXPECT_EQ(rows[2]["event_detail"]["event_counts"].dump(), R"({"CAMBIO_CONFIG_OT":1,"SIF_ARRANQUE_NO_VERIFACTU":1})");
  // With no earlier summary to continue from, the period starts at the oldest event.
  EXPECT_EQ(rows[2]["event_detail"]["period_start"], rows[0]["generation_timestamp"]);

  // Clean exit: the next start writes no summary.
  EXPECT_EQ(log->reconcile_shutdown()->skipped, EventWritten::Skip::clean_shutdown);
  log->on_app_startup().discard();
  log->record_event("CAMBIO_CONFIG_OT").discard();
  // A crash: the next start closes the run first.
  log->on_app_startup().discard();
  auto after = chain("B11111111");
  // The four of the first run, a start, a change, the summary that closes the crashed run, and the
  // new start. on_app_startup() closes the run itself; no separate call to reconcile_shutdown() is
  // made here.
  ASSERT_EQ(after.size(), 8u);
  EXPECT_EQ(after[6]["event_type"], "RegistroResumenEventos");
  EXPECT_EQ(after[6]["event_detail"]["reason"], "cierre_no_registrado");
  // It starts where the shutdown summary ended and counts what came after it.
  EXPECT_EQ(after[6]["event_detail"]["period_start"], rows[2]["event_detail"]["period_end"]);
  // The shutdown summary and SIF_APAGADO were stored after that summary's period ended, so they
  // are counted here. No event falls between two summaries uncounted.
  EXPECT_EQ(after[6]["event_detail"]["event_counts"].dump(),
            R"({"CAMBIO_CONFIG_OT":1,"SIF_ARRANQUE_NO_VERIFACTU":1,"SIF_APAGADO":1,"RegistroResumenEventos":1})");
  EXPECT_EQ(after[7]["event_type"], "SIF_ARRANQUE_NO_VERIFACTU");
  EXPECT_TRUE(log->verify_chain("B11111111")->valid);
}

TEST_F(EventLogTest, CrashWithoutAnySummaryStartsAtTheOldestEvent) {
  auto log = make_log();
  log->on_app_startup().discard();
  log->record_event("CAMBIO_CONFIG_OT").discard();
  const EventOutcome result = log->reconcile_shutdown();
  ASSERT_TRUE(result) << result.message();
  ASSERT_TRUE(result->summary);
  EXPECT_EQ(result->summary->reason, "cierre_no_registrado");
  // With no summary on the chain, the period goes back to the stamp of the first event. The
  // outcome holds a date and the row a text, hence to_iso().
  EXPECT_EQ(to_iso(result->summary->period_start), chain("B11111111")[0]["generation_timestamp"]);
  EXPECT_EQ(result->summary->event_counts, (Json{{"CAMBIO_CONFIG_OT", 1}, {"SIF_ARRANQUE_NO_VERIFACTU", 1}}));
}

// The stored type is compared without the blanks and the tab around it; otherwise the run would be
// taken for a crash and closed with a summary.
TEST_F(EventLogTest, ShutdownTypeWithBlanksCountsAsClean) {
  auto log = make_log();
  log->record_event(" SIF_APAGADO \t").discard();
  EXPECT_EQ(log->reconcile_shutdown()->skipped, EventWritten::Skip::clean_shutdown);
}

TEST_F(EventLogTest, ConsecutiveSummariesTileTheTimeLine) {
  auto log = make_log();
  const EventOutcome empty = log->generate_periodic_summary();
  ASSERT_TRUE(empty && empty->summary) << empty.message();
  EXPECT_EQ(empty->summary->reason, "periodic_6h");
  EXPECT_EQ(empty->summary->period_start, empty->summary->period_end);  // an empty chain gives an empty period
  EXPECT_EQ(empty->summary->event_counts, Json::object());

  log->record_event("CAMBIO_CONFIG_OT").discard();
  const EventOutcome second = log->generate_periodic_summary();
  ASSERT_TRUE(second && second->summary) << second.message();
  // The second period begins exactly where the first ended, so the two neither overlap nor leave a
  // gap.
  EXPECT_EQ(second->summary->period_start, empty->summary->period_end);
  // The first summary is counted in the second period, because its own row came after the end of
  // the period it describes.
  EXPECT_EQ(second->summary->event_counts, (Json{{"CAMBIO_CONFIG_OT", 1}, {"RegistroResumenEventos", 1}}));
  EXPECT_EQ(second->issuer_nif, "B11111111");
  EXPECT_GT(second->id, empty->id);

  // Each summary also left its snapshot row.
  auto db = store->database().connect();
  // Two summaries, two rows; the kind is the reason with summary_ in front.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM eventos_resumen WHERE kind = 'summary_periodic_6h'").getInt(), 2);
}

TEST_F(EventLogTest, PeriodStartPassesOverSummariesWithoutAUsableEnd) {
  auto log = make_log();
  const EventOutcome older = log->generate_periodic_summary();
  ASSERT_TRUE(older && older->summary);
  // These two are newer than the good summary: one has an end that is no date, the other has none.
  // The search has to go past both and use the older one.
  log->record_event("RegistroResumenEventos", Json{{"period_end", "not a date"}}).discard();
  log->record_event("RegistroResumenEventos", Json{{"reason", "no end"}}).discard();
  // A value unlike any stamp on the chain, so a result taken from it cannot be mistaken for one
  // taken from a summary.
  const DateTime fallback(LocalDateTime{}, std::chrono::seconds(0));
  EXPECT_EQ(to_iso(log->period_start_for("B11111111", fallback)), to_iso(older->summary->period_end));
  // An issuer without events gets the fallback as it was given.
  EXPECT_EQ(log->period_start_for("B99999999", fallback), fallback);
}

TEST_F(EventLogTest, SnapshotFailureDoesNotStopTheSummary) {
  auto log = make_log();
  {
    // The inner block closes this connection before the service opens its own.
    auto db = store->database().connect();
    db.exec("DROP TABLE eventos_resumen");
  }
  const EventOutcome result = log->generate_shutdown_summary();
  EXPECT_TRUE(result) << result.message();
  // The summary event is on the chain even though its snapshot row had nowhere to go.
  EXPECT_EQ(types("B11111111"), (std::vector<std::string>{"RegistroResumenEventos"}));
}

TEST_F(EventLogTest, SummariesAndReconcileRespectTheGates) {
  auto log = make_log();
  settings->set("verifactu_mode", "production");
  // Start-up and shutdown are made of several steps, yet in this mode each gives a single skipped
  // outcome.
  for (const EventOutcome& r : {log->reconcile_shutdown(), log->generate_shutdown_summary(),
                                log->generate_periodic_summary(), log->on_app_startup(), log->on_app_shutdown()})
    EXPECT_EQ(r, EventOutcome(EventWritten{.skipped = EventWritten::Skip::not_local_mode}));
  settings->set("verifactu_mode", "local_compliance");
  set_active("");
  // For summaries and the reconcile, a missing issuer is a skip, whereas record_event() reports it
  // as a failure.
  for (const EventOutcome& r :
       {log->reconcile_shutdown(), log->generate_shutdown_summary(), log->generate_periodic_summary()})
    EXPECT_EQ(r, EventOutcome(EventWritten{.skipped = EventWritten::Skip::no_active_issuer}));
  EXPECT_EQ(store->events().count_events(), 0);
}

TEST_F(EventLogTest, SchedulerAsksForASummaryAfterSixHoursOfUptime) {
  auto log = make_log();
  // The scheduler reads this variable through the lambda, so uptime passes only when the test adds
  // to it.
  double monotonic = 1000.0;
  EventSummaryScheduler scheduler(log, std::make_shared<StorageUptimeStore>(store->uptime()), std::nullopt,
                                  [&] { return monotonic; });
  ASSERT_TRUE(scheduler.trigger_tick());  // starts the metering
  // Six hours are 6 x 3600 = 21600 seconds; this stops one second short.
  monotonic += 21599;
  EXPECT_EQ(scheduler.trigger_tick()->summary_fired, false);
  EXPECT_EQ(store->uptime().get_uptime_bookkeeping("B11111111")->accumulated_seconds, 21599);
  monotonic += 61;
  const auto tick = scheduler.trigger_tick();
  ASSERT_TRUE(tick) << tick.message();
  EXPECT_EQ(tick->summary_fired, true);
  // 21599 + 61 = 21660, and firing takes off 21600. The 60 left over stay on the meter, so late
  // ticks do not stretch the next interval.
  EXPECT_EQ(store->uptime().get_uptime_bookkeeping("B11111111")->accumulated_seconds, 60);
  auto rows = chain("B11111111");
  // The ticks leave no events of their own; the summary is the only row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["event_detail"]["reason"], "periodic_6h");
}

// ---- anomaly checks -----------------------------------------------------------------------

TEST_F(EventLogTest, IntactChainsLeaveOnlyTheLaunchEvent) {
  auto log = make_log();
  // There are no invoices, and an empty chain counts as sound.
  EXPECT_EQ(log->run_facturacion_anomaly_check().value(),
            (ChainCheck{.valid = true, .issuer_nif = "B11111111", .chain = "facturacion"}));
  EXPECT_TRUE(log->run_eventos_anomaly_check()->valid);
  // The launch of a check is recorded whatever it finds; a detection event appears only when a
  // chain is broken.
  EXPECT_EQ(types("B11111111"),
            (std::vector<std::string>{"LANZA_DETECCION_ANOMALIA_FACTURACION", "LANZA_DETECCION_ANOMALIA_EVENTOS"}));
  EXPECT_EQ(chain("B11111111")[0]["event_detail"], (Json{{"issuer_nif", "B11111111"}, {"chain", "facturacion"}}));
  EXPECT_TRUE(pages("alarm:integrity").empty());
}

TEST_F(EventLogTest, ChangedEventRowRaisesTheAlarmAtEveryCheck) {
  auto log = make_log();
  log->record_event("SIF_ARRANQUE_NO_VERIFACTU").discard();
  const EventOutcome second = log->record_event("CAMBIO_CONFIG_OT");
  ASSERT_TRUE(second);
  {
    auto db = store->database().connect();
    // Changes the row behind the service's back. The link no longer matches the first event, and
    // the fingerprint no longer matches the row.
    SQLite::Statement q(db, "UPDATE eventos SET previous_hash = 'TAMPERED' WHERE id = ?");
    q.bind(1, second->id);
    q.exec();
  }
  // The second round shows that an anomaly already reported is raised again: one more alarm and
  // one more pair of events.
  for (int round = 1; round <= 2; ++round) {
    const ChainCheckOutcome result = log->run_eventos_anomaly_check();
    ASSERT_TRUE(result) << result.message();
    EXPECT_EQ(result.value(), (ChainCheck{.valid = false, .issuer_nif = "B11111111", .chain = "eventos"}));
    auto alarms = pages("alarm:integrity");
    ASSERT_EQ(alarms.size(), static_cast<size_t>(round));
    EXPECT_EQ(keys_of(alarms.back()), (std::vector<std::string>{"chain", "issuer_nif", "detected_at"}));
    EXPECT_EQ(alarms.back()["chain"], "eventos");
    // The time carries the Madrid offset, +01:00 on this date.
    EXPECT_NE(alarms.back()["detected_at"].get<std::string>().find("+01:00"), std::string::npos);
  }
  auto t = types("B11111111");
  // Skips the two events appended by the test before the checks.
  EXPECT_EQ(std::vector<std::string>(t.begin() + 2, t.end()),
            (std::vector<std::string>{"LANZA_DETECCION_ANOMALIA_EVENTOS", "DETECCION_ANOMALIA_EVENTOS",
                                      "LANZA_DETECCION_ANOMALIA_EVENTOS", "DETECCION_ANOMALIA_EVENTOS"}));
}

// The check at start is recorded and raised as the one on demand; with no sound check kept
// before, it checks the whole chain and finds the broken link.
TEST_F(EventLogTest, TheInvoiceCheckAtStartRaisesABrokenChain) {
  auto log = make_log();
  // The first check finds no invoices and passes, so the alarm below is due to the row inserted
  // next.
  EXPECT_TRUE(log->run_facturacion_anomaly_check_at_start()->valid);
  {
    auto db = store->database().connect();
    db.exec(
        "INSERT INTO invoices (invoice_series, invoice_number, issue_date, invoice_type, issuer_nif, hash_value, "
        "previous_hash, invoice_data) VALUES ('F1', '000002', '2025-03-14', 'F1', 'B11111111', 'H2', 'NOT-H1', "
        "'{\"is_seed\": true}')");
  }
  // The check at start also fills issuers with the result for each one; in the other tests the
  // check on demand leaves it empty.
  EXPECT_EQ(log->run_facturacion_anomaly_check_at_start().value(),
            (ChainCheck{
                .valid = false, .issuer_nif = "B11111111", .chain = "facturacion", .issuers = {{"B11111111", false}}}));
  EXPECT_EQ(types("B11111111"),
            (std::vector<std::string>{"LANZA_DETECCION_ANOMALIA_FACTURACION", "LANZA_DETECCION_ANOMALIA_FACTURACION",
                                      "DETECCION_ANOMALIA_FACTURACION"}));
  // The sound check raised nothing, so there is one alarm for two launches.
  EXPECT_EQ(pages("alarm:integrity").size(), 1u);
}

// A store broken in every record logs, at start, one summary of the chain and its first
// faults; the check on demand lists every fault after the summary.
TEST_F(EventLogTest, ABrokenChainIsSummedUpAtStartAndListedInFullOnDemand) {
  auto log = make_log();
  constexpr int kRecords = 40;
  {
    auto db = store->database().connect();
    for (int k = 0; k < kRecords; ++k) {
      // No record has the hash CUT, so every link is broken and 40 records make 40 faults.
      db.exec(
          "INSERT INTO invoices (invoice_number, invoice_type, issuer_nif, hash_value, previous_hash, "
          "invoice_data) VALUES ('" +
          std::to_string(k) + "', 'F1', 'B11111111', 'H" + std::to_string(k) + "', 'CUT', '{\"is_seed\": true}')");
    }
  }
  const struct {
    bool at_start;
    std::string summary;
    std::size_t faults_listed;
  } cases[] = {
      {true,
       "error - invoice chain of B11111111: 40 faults in 40 records, the first 20 follow; the check on demand lists "
       "them all",
       20},
      {false, "error - invoice chain of B11111111: 40 faults in 40 records", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at_start);
    // Made anew for each case, so it holds only the lines logged by that check.
    test::LogCapture capture("services.event_log_service");
    const ChainCheckOutcome result =
        c.at_start ? log->run_facturacion_anomaly_check_at_start() : log->run_facturacion_anomaly_check();
    ASSERT_TRUE(result) << result.message();
    EXPECT_FALSE(result->valid);
    const std::vector<std::string> lines = capture.lines();
    // One line for the summary and one per listed fault: 21 at start, 41 on demand.
    ASSERT_EQ(lines.size(), 1 + c.faults_listed);
    EXPECT_EQ(lines[0], c.summary);
    for (std::size_t i = 1; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].rfind("error - invoice chain of B11111111: link fault at row ", 0), 0u) << lines[i];
  }
}

TEST_F(EventLogTest, BrokenInvoiceChainAndFailingVerifierAreAnomalies) {
  auto log = make_log();
  {
    auto db = store->database().connect();
    // The second invoice should link to H1 and names NOT-H1 instead.
    db.exec(
        "INSERT INTO invoices (invoice_series, invoice_number, issue_date, invoice_type, issuer_nif, hash_value, "
        "previous_hash, invoice_data) VALUES ('F1', '000001', '2025-03-14', 'F1', 'B11111111', 'H1', '', '{}'), "
        "('F1', '000002', '2025-03-14', 'F1', 'B11111111', 'H2', 'NOT-H1', '{}')");
  }
  EXPECT_FALSE(log->run_facturacion_anomaly_check()->valid);
  // A verifier that throws counts as a broken chain: the outcome is a success, since the check ran
  // to its end, and valid is false. The detection event and the alarm follow as for a real break.
  const ChainCheckOutcome raised =
      log->run_anomaly_check("eventos", "LANZA_DETECCION_ANOMALIA_EVENTOS", "DETECCION_ANOMALIA_EVENTOS",
                             [](const std::string&) -> bool { throw std::runtime_error("database locked"); });
  ASSERT_TRUE(raised) << raised.message();
  EXPECT_FALSE(raised->valid);
  EXPECT_EQ(types("B11111111"),
            (std::vector<std::string>{"LANZA_DETECCION_ANOMALIA_FACTURACION", "DETECCION_ANOMALIA_FACTURACION",
                                      "LANZA_DETECCION_ANOMALIA_EVENTOS", "DETECCION_ANOMALIA_EVENTOS"}));
  EXPECT_EQ(pages("alarm:integrity").size(), 2u);

  settings->set("verifactu_mode", "production");
  // Outside local mode the check is skipped before it looks at the chain, so the broken invoices
  // raise no third alarm.
  EXPECT_EQ(log->run_facturacion_anomaly_check().value(), ChainCheck{.skipped = ChainCheck::Skip::not_local_mode});
  EXPECT_EQ(pages("alarm:integrity").size(), 2u);
}
