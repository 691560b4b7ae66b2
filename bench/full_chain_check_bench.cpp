// The full chain check (every fingerprint recomputed, every record's stored fields checked
// against its columns, every stored AEAT record read back) beside its anchors, timed in the
// same run on the same store:
// - the same check without the read-back of the AEAT records (their texts not fetched), the
//   check as it stood before that read-back (one connection reads, a few tasks check);
// - a bare loop over the same rows with SQLite's C interface that reads the same columns,
//   builds from them the same fingerprint texts and compares their SHA-256 with the stored
//   fingerprints.
// Records: 100,000 and 1,000,000, each row holding its AEAT records as issuing stores them;
// the stores are made once into the benchmarks' cache folder (see cached_chain_store).
// Choose one size with --benchmark_filter (e.g. '/1000000$').
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>

#include "bench_chain_store.h"
#include "services/storage/storage_service.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/invoice_chain_check.h"
#include "services/verifactu/invoice_chain_check_internal.h"

namespace {

// A store holding one issuer's chain of `records` records with their AEAT records.
const nubelia::StorageService& chain_store(int records) {
  static std::map<int, std::unique_ptr<nubelia::StorageService>> stores;
  auto& store = stores[records];
  if (!store) store = std::make_unique<nubelia::StorageService>(nubelia::bench::cached_chain_store(records, true));
  return *store;
}

template <nubelia::ChainCheckReport (*check)(const nubelia::Database&, const std::string&)>
void chain_check(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const auto& store = chain_store(records);
  for (auto _ : state) {
    const nubelia::ChainCheckReport report = check(store.database(), nubelia::bench::kChainIssuerNif);
    if (!report.valid() || report.records != records) state.SkipWithError("the chain does not verify");
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * records, benchmark::Counter::kIsRate);
}

void BM_FullChainCheck(benchmark::State& state) { chain_check<nubelia::check_invoice_chains>(state); }

// The anchor: the check without the AEAT records read back.
void BM_ChainCheckWithoutAeatRecords(benchmark::State& state) {
  chain_check<nubelia::chain_check_detail::check_invoice_chains_without_aeat_records>(state);
}

// The anchor: the same rows and columns through sqlite3_step, the fingerprint text the
// check hashes built from the columns alone (the chain has no IRPF, so the total column is
// the fingerprint's total), its SHA-256 compared with the stored one. The stored fields'
// text and the AEAT records are fetched as the check fetches them, but not read.
void BM_BareReadAndDigest(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const auto& store = chain_store(records);
  auto column = [](sqlite3_stmt* q, int i) { return reinterpret_cast<const char*>(sqlite3_column_text(q, i)); };
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(store.database().path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, issuer_nif, hash_value, previous_hash, invoice_data, full_invoice_number, "
                       "invoice_type, total_vat, total_amount, issue_date, generation_timestamp, timezone_offset, "
                       "xml_content, signed_xml FROM invoices WHERE issuer_nif = ? ORDER BY id",
                       -1, &q, nullptr);
    sqlite3_bind_text(q, 1, nubelia::bench::kChainIssuerNif, -1, SQLITE_STATIC);
    std::int64_t verified = 0;
    std::size_t fields_bytes = 0;
    std::string text;
    char amounts[64];
    while (sqlite3_step(q) == SQLITE_ROW) {
      std::snprintf(amounts, sizeof amounts, "%.2f&ImporteTotal=%.2f", sqlite3_column_double(q, 7),
                    sqlite3_column_double(q, 8));
      const char* issued = column(q, 9);  // "YYYY-MM-DDT..."
      text.assign("IDEmisorFactura=");
      text.append(column(q, 1));
      text.append("&NumSerieFactura=");
      text.append(column(q, 5));
      text.append("&FechaExpedicionFactura=");
      text.append(issued + 8, 2).append("-").append(issued + 5, 2).append("-").append(issued, 4);
      text.append("&TipoFactura=");
      text.append(column(q, 6));
      text.append("&CuotaTotal=");
      text.append(amounts);
      text.append("&Huella=");
      text.append(column(q, 3));
      text.append("&FechaHoraHusoGenRegistro=");
      text.append(column(q, 10), 19).append("+").append(column(q, 11)).append(":00");
      if (nubelia::HashService::digest_text(text) == column(q, 2)) ++verified;
      // The stored fields are read as the check reads them (not parsed).
      for (int c : {4, 12, 13})
        if (sqlite3_column_text(q, c)) fields_bytes += static_cast<std::size_t>(sqlite3_column_bytes(q, c));
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    benchmark::DoNotOptimize(fields_bytes);
    if (verified != records) state.SkipWithError("the anchor's texts do not give the stored fingerprints");
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * records, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FullChainCheck)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ChainCheckWithoutAeatRecords)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BareReadAndDigest)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Opening a store (the store's own start-up step: the migration check and the "Local"
// marking check) with 0, 100,000 and 1,000,000 records in it. The whole start-up to the
// window is measured by startup_bench.
void BM_StoreOpenOnAStoreOf(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const std::string path = chain_store(records).database().path();
  for (auto _ : state) {
    nubelia::Database::forget_schema_state(path);
    nubelia::StorageService store(path);
    benchmark::DoNotOptimize(store.numbering().get_next_invoice_number(2026, "F1", "B").number);
  }
}

BENCHMARK(BM_StoreOpenOnAStoreOf)->Arg(0)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
