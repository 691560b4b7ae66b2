// The start-up on a data folder whose store holds 0, 100,000 and 1,000,000 invoice records
// of the active issuer, in local-compliance mode. Run with QT_QPA_PLATFORM=offscreen.
//
// BM_StartUpOnAStoreOf: everything the shell runs before the window shows: the settings
// read, the store opened and brought up to date (the migration check and the "Local"
// marking step), every service of the bridge with the event log and its scheduler, and
// the main window created and shown. The QApplication and the hidden PDF page are made
// once per process, as before the first iteration; the page's own loading is not waited
// for.
//
// BM_StartUpChecksOnAStoreOf: what the start-up thread runs once the window is up: the
// event log's start entry, the integrity check of both chains (every invoice record's
// fingerprint recomputed, its AEAT records read back) and SQLite's check of the file. The
// records hold their AEAT records as issuing stores them.
//
// BM_FirstPageAnswerWhileTheStartChecks: a start on the store of 1,000,000 records (with
// their AEAT records) beside the same start on a store of 1,000 (the anchor), timed in
// turns: from the bridge object's construction, with the start-up thread started as the
// shell starts it, to the answer of the page's first call (`get_app_info`), while that
// thread's checks still run. The thread is waited for untimed after each start.
//
// BM_PageAnswerDuringTheStartChecks: the same pair of starts, the page's call made 300 ms
// into each (untimed) and timed alone: at a million records the whole chain check is then
// under way, at 1,000 it is over.
//
// BM_FirstPageAnswerOnAStoreThatNeeds: the first page answer on a fresh copy of a 100,000 or
// 1,000,000 record store (the latter with the AEAT texts) that lacks its IRPF copies (second
// argument 0) or its planner statistics (1), beside a small store's or the same store's up
// to date (the anchor, third argument 0 or 1), or that is of the layout before the last three
// upgrades of the invoices (second argument 2); the answer timed is the dashboard's (fourth
// argument 0) or that of the page's first call, `get_app_info` (1).
// BM_UpgradeLeftForAfterTheWindowOnAStoreOf: the start-up thread's part of that upgrade.
// BM_DashboardDuringAndAfterTheFillOnAStoreOf: on a fresh copy of the store that lacks its
// IRPF copies, the dashboard's answer (`get_dashboard_stats`) while the start-up thread's
// part of the upgrade writes them, one call every 250 ms, beside its answer once they are
// written (the anchor: as many calls, at the same pace, on the store copied to the disk
// before the start); the newest year (2025, written first) and the oldest (2016) each.
// Medians of the calls; during_max_ms is the slowest call during the fill.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <QApplication>

#include "api/app_api.h"
#include "api/event_emitter.h"
#include "bench_chain_store.h"
#include "bench_interleaved.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "platform/gui.h"
#include "platform/shell.h"
#include "platform/web_pdf_renderer.h"
#include "platform/web_window.h"
#include "services/invoicing/issuer_repository.h"
#include "services/storage/database.h"

namespace fs = std::filesystem;

namespace {

// One data folder per store size, made once; selecting one points the process at it as a
// new process would find it (its settings read again, its store's schema not yet seen).
class StartUpFolders {
 public:
  ~StartUpFolders() {
    nubelia::set_app_data_dir_override(std::nullopt);
    std::error_code ignored;
    for (const auto& [records, dir] : dirs_) fs::remove_all(dir, ignored);
  }

  // With `aeat_records`, the store's rows hold their AEAT records (see fill_chain_store).
  std::string select(int records, bool aeat_records = false) {
    auto [it, made] =
        dirs_.try_emplace(std::pair(records, aeat_records),
                          fs::temp_directory_path() / ("nubelia_startup_bench_" + std::to_string(getpid()) + "_" +
                                                       std::to_string(records) + (aeat_records ? "_records" : "")));
    const fs::path& dir = it->second;
    if (made) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    nubelia::set_app_data_dir_override(dir);
    const std::string db_path = nubelia::DataFolders::moved_to(dir).database_file();
    if (made) {
      auto settings = std::make_shared<nubelia::SecureConfig>();
      settings->set("verifactu_mode", "local_compliance");
      // A copy of the cached store: the start-up writes to it.
      fs::copy_file(nubelia::bench::cached_chain_store(records, aeat_records), db_path,
                    fs::copy_options::overwrite_existing);
      nubelia::Database::forget_schema_state(db_path);
      // The active issuer, whose chains the start-up checks.
      if (!nubelia::IssuerRepository(nubelia::share_store(std::make_shared<nubelia::StorageService>(db_path),
                                                          &nubelia::StorageService::issuers),
                                     settings)
               .add({{"nif", nubelia::bench::kChainIssuerNif},
                     {"name", nubelia::bench::kChainIssuerName},
                     {"address", "Calle Mayor 1, Madrid"}})) {
        throw std::runtime_error("the bench issuer could not be added");
      }
    }
    nubelia::Database::forget_schema_state(db_path);
    return db_path;
  }

 private:
  std::map<std::pair<int, bool>, fs::path> dirs_;
};

StartUpFolders& folders() {
  static StartUpFolders f;
  return f;
}

nubelia::platform::Gui& gui() {
  static nubelia::platform::Gui& g = [&]() -> nubelia::platform::Gui& {
    auto& instance = nubelia::platform::Gui::instance();
    nubelia::platform::process_pdf_renderer();
    return instance;
  }();
  return g;
}

// The page bundle when it is built, a blank page otherwise.
std::string page_url() {
  try {
    return nubelia::platform::resolve_index_url(false);
  } catch (const std::exception&) {
    return "about:blank";
  }
}

void close_window(nubelia::platform::WebWindow* window) {
  QPointer<nubelia::platform::WebWindow> alive(window);
  window->close();
  while (alive) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

void BM_StartUpOnAStoreOf(benchmark::State& state) {
  auto& g = gui();
  const std::string url = page_url();
  const int records = static_cast<int>(state.range(0));
  folders().select(records);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string db_path = folders().select(records);
    state.ResumeTiming();

    auto bridge =
        std::make_shared<nubelia::api::AppApi>(nubelia::platform::process_pdf_renderer(),
                                               nubelia::api::OutsidePeers::loopback(), nubelia::DataFolders::resolve());
    nubelia::platform::WindowOptions options;
    options.title = "Nubelia";
    options.url = url;
    options.width = 1400;
    options.height = 900;
    auto* window = g.create_window(options, bridge);
    bridge->set_window_host(std::shared_ptr<nubelia::api::WindowHost>(&g, [](nubelia::api::WindowHost*) {}));
    bridge->bind_emitter(
        std::make_shared<nubelia::api::EventEmitter>(std::make_shared<nubelia::platform::WebPageWindow>(window)));
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(window->isVisible());

    state.PauseTiming();
    close_window(window);
    bridge->shutdown();
    bridge.reset();
    state.ResumeTiming();
  }
  state.counters["records"] = records;
}

void BM_StartUpChecksOnAStoreOf(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  folders().select(records, true);
  for (auto _ : state) {
    state.PauseTiming();
    folders().select(records, true);
    auto bridge =
        std::make_shared<nubelia::api::AppApi>(nubelia::platform::process_pdf_renderer(),
                                               nubelia::api::OutsidePeers::loopback(), nubelia::DataFolders::resolve());
    state.ResumeTiming();

    nubelia::platform::run_startup_event_hooks(*bridge);

    state.PauseTiming();
    bridge->shutdown();
    bridge.reset();
    state.ResumeTiming();
  }
  state.counters["records"] = records;
}

// One start as the shell makes it, up to the page's first answer; the start-up thread is
// left running and waited for by `finish`.
class TimedStart {
 public:
  void prepare(int records) {
    folders().select(records, true);
    bridge_.reset();
  }
  void run() {
    start();
    answer();
  }
  // The bridge object made and the start-up thread started.
  void start() {
    bridge_ = std::make_shared<nubelia::api::AppApi>(nullptr, nubelia::api::OutsidePeers::loopback(),
                                                     nubelia::DataFolders::resolve());
    hooks_ = std::thread([bridge = bridge_] { nubelia::platform::run_startup_event_hooks(*bridge); });
  }
  void answer() const {
    const auto answer = bridge_->call("get_app_info", nubelia::Json::array());
    if (!answer.resolved) throw std::runtime_error("get_app_info did not answer: " + answer.error);
    benchmark::DoNotOptimize(answer.result.size());
  }
  void finish() {
    if (hooks_.joinable()) hooks_.join();
    if (bridge_) bridge_->shutdown();
    bridge_.reset();
  }
  ~TimedStart() { finish(); }

 private:
  std::shared_ptr<nubelia::api::AppApi> bridge_;
  std::thread hooks_;
};

// A start on the store of a million records beside one on a store of 1,000, in turns. With
// `into` zero, each start is timed up to the page's first answer; otherwise the page's call
// is made that long into the start (untimed), and timed alone.
void interleaved_starts(benchmark::State& state, std::chrono::milliseconds into) {
  constexpr int kLarge = 1000000, kSmall = 1000;
  TimedStart large, small;
  // Both stores made, and each started once, before the first timed round: the first start
  // on a copied store samples its planner statistics.
  for (const int records : {kLarge, kSmall}) {
    TimedStart first;
    first.prepare(records);
    first.run();
    first.finish();
  }
  const auto prepare = [into](TimedStart& start, int records) {
    start.prepare(records);
    if (into.count() == 0) return;
    start.start();
    std::this_thread::sleep_for(into);
  };
  const auto timed = [into](TimedStart& start) {
    if (into.count() == 0)
      start.run();
    else
      start.answer();
  };
  nubelia::bench::run_interleaved(state, {.prepare_project =
                                              [&] {
                                                small.finish();
                                                prepare(large, kLarge);
                                              },
                                          .project = [&] { timed(large); },
                                          .after_project = [&] { large.finish(); },
                                          .prepare_anchor = [&] { prepare(small, kSmall); },
                                          .anchor = [&] { timed(small); },
                                          .ratio_aim = 1.2});
  small.finish();
}

void BM_FirstPageAnswerWhileTheStartChecks(benchmark::State& state) {
  interleaved_starts(state, std::chrono::milliseconds(0));
}

// The same page call made 300 ms into the start, when the whole check of the large store is
// in full swing and that of the small one long over.
void BM_PageAnswerDuringTheStartChecks(benchmark::State& state) {
  interleaved_starts(state, std::chrono::milliseconds(300));
}

// ---- the first page answer on a store the start-up has work for ----------------------------

// What a store holds that the start-up must mend (nothing: the same store up to date).
// older_layout: the layout before the records noted their posting fingerprint and before
// the per-issuer numbering's and the ledger rows' indexes.
enum class Needs { upgrade, statistics, nothing, older_layout };

// The indexes of the upgrades older_layout lacks.
constexpr const char* kOlderLayoutLacks[] = {"idx_invoice_issuer_series_value", "idx_invoice_ledger_rows"};

// A private copy of the cached ten-year store of `records` (the 1M one: the older build with
// the AEAT texts, of the older layout), at today's layout and shaped as `needs` says: without
// the IRPF copy column (its planner statistics kept), without planner statistics, or of the
// older layout. Made once per run.
std::string needing_store(int records, Needs needs) {
  // Removed at exit: the 1M one is as large as its cached store.
  static struct Made : std::map<std::pair<int, Needs>, fs::path> {
    ~Made() {
      std::error_code ignored;
      for (const auto& [key, path] : *this) {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ignored);
      }
    }
  } made;
  auto [it, fresh] =
      made.try_emplace({records, needs}, fs::temp_directory_path() / ("nubelia_needing_" + std::to_string(getpid()) +
                                                                      "_" + std::to_string(records) + "_" +
                                                                      std::to_string(static_cast<int>(needs)) + ".db"));
  if (!fresh) return it->second.string();
  const char* cache = std::getenv("NUBELIA_BENCH_CACHE");
  // The 1M store with the AEAT texts where the cache holds it, else the ten-year one without.
  const fs::path with_texts =
      fs::path(cache && *cache ? cache : "/tmp/nubelia_bench_cache") / "issuer_chain_records_1000000.db";
  const fs::path source =
      records >= 1000000 && fs::exists(with_texts)
          ? with_texts
          : fs::path(nubelia::bench::cached_chain_store(records, false, nubelia::bench::StoreShape::ten_years));
  fs::copy_file(source, it->second, fs::copy_options::overwrite_existing);
  if (needs != Needs::older_layout) {
    // Today's layout, as the store's own start and start-up thread leave it.
    nubelia::Database store(it->second.string());
    store.finish_upgrades();
  }
  nubelia::Database::release_file(it->second.string());
  SQLite::Database db(it->second.string(), SQLite::OPEN_READWRITE);
  if (needs == Needs::older_layout) {
    for (const char* index : kOlderLayoutLacks) db.exec(std::string("DROP INDEX IF EXISTS ") + index);
    if (db.execAndGet("SELECT COUNT(*) FROM pragma_table_info('invoices') WHERE name = 'aeat_attempt_hash'").getInt()) {
      db.exec("PRAGMA journal_mode = OFF");  // as below
      db.exec("ALTER TABLE invoices DROP COLUMN aeat_attempt_hash");
      db.exec("PRAGMA journal_mode = WAL");
    }
  }
  const bool has_copies =
      db.execAndGet("SELECT COUNT(*) FROM pragma_table_info('invoices') WHERE name = 'irpf_withheld'").getInt() > 0;
  if (needs == Needs::upgrade && has_copies) {
    // Dropping the column rewrites every row: without a journal (the copy is thrown away if
    // it fails) the 1M store is rewritten in place, not once more beside itself in the log.
    db.exec("PRAGMA journal_mode = OFF");
    db.exec("DROP INDEX IF EXISTS idx_invoice_irpf_day");
    db.exec("ALTER TABLE invoices DROP COLUMN irpf_withheld");
    db.exec("PRAGMA journal_mode = WAL");
  }
  if (needs == Needs::statistics) {
    db.exec("DROP TABLE IF EXISTS sqlite_stat1");
  } else {
    db.exec("PRAGMA analysis_limit = 1000");
    db.exec("ANALYZE invoices");
  }
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return it->second.string();
}

// One data folder per store, its settings written once; each round puts a fresh copy of the
// store in it, as a copy the user just made would be (its pages not yet on the disk).
class CopiedFolder {
 public:
  explicit CopiedFolder(const std::string& name)
      : dir_(fs::temp_directory_path() / ("nubelia_first_answer_" + std::to_string(getpid()) + "_" + name)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    nubelia::set_app_data_dir_override(dir_);
    auto settings = std::make_shared<nubelia::SecureConfig>();
    settings->set("verifactu_mode", "local_compliance");
  }
  ~CopiedFolder() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void put(const std::string& store) const {
    nubelia::set_app_data_dir_override(dir_);
    const std::string db_path = nubelia::DataFolders::moved_to(dir_).database_file();
    nubelia::Database::release_file(db_path);
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(db_path + suffix);
    fs::copy_file(store, db_path, fs::copy_options::overwrite_existing);
    nubelia::Database::forget_schema_state(db_path);
  }
  // The same, with the copy written through to the disk before it opens, as a store that
  // has been in place since before the start is: the kernel's write-back of the copy then
  // runs in none of the calls timed.
  void put_settled(const std::string& store) const {
    put(store);
    const std::string db_path = nubelia::DataFolders::moved_to(dir_).database_file();
    const int fd = ::open(db_path.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("the copied store could not be synced: " + db_path);
    ::close(fd);
  }

 private:
  fs::path dir_;
};

// From the bridge object's construction (the store opened and brought up to date) to the
// answer of the page's first call (`get_app_info`), or of the dashboard's call for a month
// that holds records (its figures are the first the page shows, and they read the store).
std::shared_ptr<nubelia::api::AppApi> start_and_answer(bool dashboard = true) {
  auto bridge =
      std::make_shared<nubelia::api::AppApi>(nubelia::platform::process_pdf_renderer(),
                                             nubelia::api::OutsidePeers::loopback(), nubelia::DataFolders::resolve());
  const auto outcome = dashboard ? bridge->call("get_dashboard_stats", nubelia::Json::array({2025, 11, 4}))
                                 : bridge->call("get_app_info", nubelia::Json::array());
  if (!outcome.error.empty()) throw std::runtime_error("the first call failed: " + outcome.error);
  benchmark::DoNotOptimize(outcome.result);
  return bridge;
}

// The store's needs of a benchmark's argument: 0 the IRPF copies, 1 the statistics, 2 the
// older layout.
Needs needs_of(std::int64_t argument) {
  return argument == 0 ? Needs::upgrade : argument == 1 ? Needs::statistics : Needs::older_layout;
}

// Beside the anchor, the first answer on a store that is up to date: a small one (1,000
// records; third argument 0) or the same store (1), whose answer itself takes as long. The
// answer is the dashboard's (fourth argument 0, or none) or the page's first call's (1).
void BM_FirstPageAnswerOnAStoreThatNeeds(benchmark::State& state) {
  gui();
  const int records = static_cast<int>(state.range(0));
  const Needs needs = needs_of(state.range(1));
  const bool dashboard = state.range(3) == 0;
  const std::string project_store = needing_store(records, needs);
  const std::string anchor_store =
      state.range(2) == 0 ? nubelia::bench::cached_chain_store(1000, false, nubelia::bench::StoreShape::ten_years)
                          : needing_store(records, Needs::nothing);
  const CopiedFolder project_folder("project"), anchor_folder("anchor");
  std::shared_ptr<nubelia::api::AppApi> bridge;
  const auto end = [&bridge] {
    if (!bridge) return;
    bridge->shutdown();
    bridge.reset();
  };
  nubelia::bench::run_interleaved(state, {.prepare_project =
                                              [&] {
                                                end();
                                                project_folder.put(project_store);
                                              },
                                          .project = [&] { bridge = start_and_answer(dashboard); },
                                          .after_project = end,
                                          .prepare_anchor =
                                              [&] {
                                                end();
                                                anchor_folder.put(anchor_store);
                                              },
                                          .anchor = [&] { bridge = start_and_answer(dashboard); },
                                          .ratio_aim = 1.2});
  end();
  state.counters["records"] = records;
}

// What the start-up thread then does on the store that lacks its IRPF copies (second
// argument 0: the planner's statistics and the copies written in short transactions) or
// is of the older layout (2: the indexes built), not on the user's path.
void BM_UpgradeLeftForAfterTheWindowOnAStoreOf(benchmark::State& state) {
  gui();
  const int records = static_cast<int>(state.range(0));
  const std::string store = needing_store(records, needs_of(state.range(1)));
  const CopiedFolder folder("fill");
  for (auto _ : state) {
    state.PauseTiming();
    folder.put(store);
    auto bridge = start_and_answer();
    state.ResumeTiming();
    bridge->finish_store_upgrades();
    state.PauseTiming();
    bridge->shutdown();
    bridge.reset();
    state.ResumeTiming();
  }
  state.counters["records"] = records;
}

void BM_DashboardDuringAndAfterTheFillOnAStoreOf(benchmark::State& state) {
  gui();
  const int records = static_cast<int>(state.range(0));
  const std::string store = needing_store(records, Needs::upgrade);
  const CopiedFolder folder("dashboard_fill");
  // The dashboard of a year's last month, timed.
  const auto dashboard = [](std::shared_ptr<nubelia::api::AppApi>& bridge, int year) {
    return nubelia::bench::elapsed_ms([&] {
      const auto outcome = bridge->call("get_dashboard_stats", nubelia::Json::array({year, 12, 4}));
      if (!outcome.error.empty()) throw std::runtime_error("the dashboard failed: " + outcome.error);
      benchmark::DoNotOptimize(outcome.result);
    });
  };
  std::vector<double> during_new, during_old, after_new, after_old, fill_s;
  for (auto _ : state) {
    state.PauseTiming();
    folder.put_settled(store);
    auto bridge = start_and_answer();
    std::atomic<bool> filled{false};
    const auto began = std::chrono::steady_clock::now();
    std::thread fill([&] {
      bridge->finish_store_upgrades();
      filled = true;
    });
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };
    const std::size_t before = during_new.size();
    while (!filled) {
      during_new.push_back(dashboard(bridge, 2025));
      if (filled) break;
      during_old.push_back(dashboard(bridge, 2016));
      pause();
    }
    fill.join();
    fill_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    // As many calls after, at the same pace: the machine's slower and faster spells then
    // weigh on the anchor as they did on the calls during the fill.
    const std::size_t calls = std::max<std::size_t>(during_new.size() - before, 5);
    for (std::size_t i = 0; i < calls; ++i) {
      after_new.push_back(dashboard(bridge, 2025));
      after_old.push_back(dashboard(bridge, 2016));
      pause();
    }
    bridge->shutdown();
    bridge.reset();
    state.ResumeTiming();
  }
  const auto median = nubelia::bench::median_of;
  state.counters["during_ms"] = median(during_new);
  state.counters["during_max_ms"] = during_new.empty() ? 0 : *std::max_element(during_new.begin(), during_new.end());
  state.counters["after_ms"] = median(after_new);
  state.counters["ratio"] = median(after_new) > 0 ? median(during_new) / median(after_new) : 0;
  state.counters["oldest_during_ms"] = median(during_old);
  state.counters["oldest_during_max_ms"] =
      during_old.empty() ? 0 : *std::max_element(during_old.begin(), during_old.end());
  state.counters["oldest_after_ms"] = median(after_old);
  state.counters["oldest_ratio"] = median(after_old) > 0 ? median(during_old) / median(after_old) : 0;
  state.counters["ratio_aim"] = 1.5;
  state.counters["fill_s"] = median(fill_s);
  state.counters["calls_during"] = static_cast<double>(during_new.size());
  state.counters["records"] = records;
}

}  // namespace

BENCHMARK(BM_DashboardDuringAndAfterTheFillOnAStoreOf)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_FirstPageAnswerWhileTheStartChecks)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageAnswerDuringTheStartChecks)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPageAnswerOnAStoreThatNeeds)
    ->Args({100000, 0, 0, 0})
    ->Args({100000, 0, 0, 1})
    ->Args({100000, 1, 0, 1})
    ->Args({100000, 2, 0, 1})
    ->Args({100000, 1, 0, 0})
    ->Args({100000, 0, 1, 0})
    ->Args({100000, 1, 1, 0})
    ->Args({100000, 2, 1, 0})
    ->Args({1000000, 0, 0, 0})
    ->Args({1000000, 0, 1, 0})
    ->Args({1000000, 1, 1, 0})
    ->Args({1000000, 2, 1, 0})
    ->Args({1000000, 2, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_UpgradeLeftForAfterTheWindowOnAStoreOf)
    ->Args({100000, 0})
    ->Args({100000, 2})
    ->Args({1000000, 0})
    ->Args({1000000, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_StartUpOnAStoreOf)->Arg(0)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpChecksOnAStoreOf)->Arg(0)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
