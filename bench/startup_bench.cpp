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
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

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
    auto* window = g.create_window(
        options, [bridge](const std::string& method, const nubelia::Json& a) { return bridge->call(method, a); });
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

}  // namespace

BENCHMARK(BM_FirstPageAnswerWhileTheStartChecks)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageAnswerDuringTheStartChecks)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpOnAStoreOf)->Arg(0)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpChecksOnAStoreOf)->Arg(0)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
