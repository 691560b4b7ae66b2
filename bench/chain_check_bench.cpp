// The chain check of 100,000 records next to a bare SQLite scan of the same two columns:
// the check should cost little more than reading the rows.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "services/storage/storage_service.h"
#include "services/verifactu/hash_service.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRecords = 100000;

// One store with a chain of kRecords records of one issuer, made once.
const nubelia::StorageService& chain_store() {
  // Named by process id, so two runs at once don't share a folder.
  static const fs::path dir = fs::temp_directory_path() / ("nubelia_chain_bench_" + std::to_string(getpid()));
  // Built on the first call and never deleted, so both benchmarks read the same rows until the
  // process ends.
  static nubelia::StorageService* store = [] {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto* s = new nubelia::StorageService((dir / "invoices.db").string());
    SQLite::Database db = s->database().connect();
    // One transaction around all the inserts; without it each row would be committed on its own.
    SQLite::Transaction tx(db);
    SQLite::Statement q(db,
                        "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issuer_nif, "
                        "hash_value, previous_hash, invoice_data) VALUES ('B', ?, ?, 'B12345674', ?, ?, '{}')");
    std::string previous;
    for (int i = 1; i <= kRecords; ++i) {
      // The fingerprint is a digest of the row number alone, so it differs per row without
      // building an invoice.
      const std::string hash = nubelia::HashService::digest_text(std::to_string(i));
      q.bind(1, std::to_string(i));
      q.bind(2, "B-" + std::to_string(i));
      q.bind(3, hash);
      q.bind(4, previous);
      q.exec();
      // SQLite refuses new bindings on a stepped statement until it is reset.
      q.reset();
      // Row 1 stores an empty previous_hash, row 2 the digest of "1", row 3 the digest of "2".
      previous = hash;
    }
    tx.commit();
    return s;
  }();
  return *store;
}

void BM_VerifyChain100k(benchmark::State& state) {
  // Fetched before the loop, so filling the store is not timed.
  const auto& store = chain_store();
  for (auto _ : state) {
    if (!store.invoices().verify_hash_chain("B12345674")) state.SkipWithError("chain does not verify");
  }
  // A rate divides by the measured time: 10 iterations in 2 s give 1,000,000 / 2 = 500,000
  // records/s.
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
}

void BM_ScanChainColumns100k(benchmark::State& state) {
  const auto& store = chain_store();
  for (auto _ : state) {
    // Connecting and preparing are timed too, in every iteration.
    SQLite::Database db = store.database().connect();
    SQLite::Statement q(db, "SELECT hash_value, previous_hash FROM invoices WHERE issuer_nif = ? ORDER BY id ASC");
    q.bind(1, "B12345674");
    size_t bytes = 0;
    while (q.executeStep()) bytes += q.getColumn(0).size() + q.getColumn(1).size();
    // Keeps the compiler from dropping the sum as unused.
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRecords, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_VerifyChain100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanChainColumns100k)->Unit(benchmark::kMillisecond);

}  // namespace
