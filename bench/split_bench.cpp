// The split of a store past the size limit (about 57 MB of one issuer's chain with its AEAT
// texts), beside the anchor of the work it cannot avoid: the live file linked into the
// archive folder (a hard link, no bytes copied) and that folder synced, then a `VACUUM
// INTO` of a file that holds only the rows the split keeps, synced. Split and anchor run in
// turns (bench_interleaved.h); the aim is a ratio of at most 1.5.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "bench_chain_store.h"
#include "bench_interleaved.h"
#include "services/maintenance/database_manager.h"
#include "services/storage/chain_append.h"
#include "services/storage/database.h"
#include "services/storage/invoice_store.h"

namespace fs = std::filesystem;

namespace {

// Records of about 9 KB each (their XML texts), so the store is about 57 MB.
constexpr int kRecords = 6500;

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("nubelia_split_bench_" + std::to_string(getpid()));
  fs::path original = dir / "original.db";
  fs::path kept = dir / "kept.db";  // what a split of the original keeps
  fs::path live = dir / "data" / "invoices.db";
  fs::path archives = dir / "archives";
};

void sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ::fsync(fd);
  ::close(fd);
}

// The live file as the original, with no archive beside it.
void reset_live(const Fixture& fx) {
  fs::remove_all(fx.dir / "data");
  fs::remove_all(fx.archives);
  fs::create_directories(fx.dir / "data");
  fs::create_directories(fx.archives);
  fs::copy_file(fx.original, fx.live);
}

// One issue's append as issuing drives it, its number drawn, with a stand-in fingerprint;
// a refused step ends it (the next issue tries again).
void append_drawn(const nubelia::StorageService& store, nubelia::Invoice& invoice) {
  auto session = store.invoices().open_append_session();
  if (!session) return session.discard();
  nubelia::ChainAppend append(*session.value());
  if (!append.begin(invoice, "local_compliance")) return;
  const auto tail = append.read_tail(invoice, true);
  if (!tail) return;
  const nubelia::ChainedRecordTexts texts{.hash_value = tail->previous_hash + invoice.full_invoice_number()};
  if (append.check_date(invoice) && append.insert(invoice, texts)) append.commit().discard();
}

nubelia::DatabaseManager manager(const Fixture& fx) {
  nubelia::DatabaseManagerOptions options;
  options.archive_dir = fx.archives.string();
  return nubelia::DatabaseManager(fx.live.string(), options);
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    fs::remove_all(fx->dir);
    fs::create_directories(fx->dir);
    // The stores (about 60 MB each) go with the process.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(Fixture().dir, ignored);
    });
    nubelia::bench::fill_chain_store(fx->original.string(), kRecords, true);
    {
      SQLite::Database db(fx->original.string(), SQLite::OPEN_READWRITE);
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(fx->original.string() + suffix);
    reset_live(*fx);
    const nubelia::Json done = manager(*fx).check_and_split_if_needed({}, true);
    if (!done.value("split_performed", false)) throw std::runtime_error("the first split failed: " + done.dump());
    fs::copy_file(fx->live, fx->kept);
    return fx;
  }();
  return *f;
}

void BM_SplitBesideAnchor57MB(benchmark::State& state) {
  auto& fx = fixture();
  std::unique_ptr<nubelia::DatabaseManager> split;
  const fs::path archive = fx.archives / "archive.db";
  const fs::path fresh = fx.dir / "data" / "fresh.db";
  nubelia::bench::Interleaved work;
  work.prepare_project = [&] {
    reset_live(fx);
    nubelia::DatabaseManagerOptions options;
    options.archive_dir = fx.archives.string();
    split = std::make_unique<nubelia::DatabaseManager>(fx.live.string(), options);
  };
  work.project = [&] {
    const nubelia::Json done = split->check_and_split_if_needed({}, true);
    if (!done.value("split_performed", false)) throw std::runtime_error("the split failed: " + done.dump());
  };
  work.after_project = [&] { split.reset(); };
  work.prepare_anchor = [&] { reset_live(fx); };
  work.anchor = [&] {
    fs::create_hard_link(fx.live, archive);
    sync_file(fx.archives);
    {
      SQLite::Database kept(fx.kept.string(), SQLite::OPEN_READONLY);
      kept.exec("VACUUM INTO '" + fresh.string() + "'");
    }
    sync_file(fresh);
  };
  work.ratio_aim = 1.5;
  nubelia::bench::run_interleaved(state, work);
  state.counters["db_MB"] = static_cast<double>(fs::file_size(fx.original)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SplitBesideAnchor57MB)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same split while four threads issue without a pause on the live store: it takes its
// turn between two issues, so it should take about as long as the split alone.
void BM_SplitStore57MBWhileIssuing(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    reset_live(fx);
    auto split = manager(fx);
    nubelia::StorageService store(fx.live.string());
    std::atomic<bool> stop{false};
    std::atomic<int> issued{0};
    std::vector<std::thread> issuers;
    for (int t = 0; t < 4; ++t) {
      issuers.emplace_back([&] {
        while (!stop) {
          nubelia::InvoiceFields f;
          f.invoice_series = "S";
          f.issue_date = nubelia::DateTime(nubelia::LocalDateTime{date::local_days{date::year{2026} / 3 / 8}});
          f.issuer = nubelia::Issuer{{.name = nubelia::bench::kChainIssuerName, .nif = "B76543214"}};
          f.items = {{"Servicio", 1, 100.0, 21.0}};
          nubelia::Invoice invoice(std::move(f));
          try {
            append_drawn(store, invoice);
          } catch (const std::exception&) {
            // Counted all the same: the split is what is timed.
          }
          ++issued;
        }
      });
    }
    while (issued < 20) std::this_thread::yield();
    state.ResumeTiming();
    const nubelia::Json done = split.check_and_split_if_needed({}, true);
    state.PauseTiming();
    stop = true;
    for (auto& t : issuers) t.join();
    if (!done.value("split_performed", false)) state.SkipWithError(done.dump().c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SplitStore57MBWhileIssuing)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
