// The full chain check (every fingerprint recomputed from the record's stored fields)
// beside its anchor: a bare loop over the same rows with SQLite's C interface that reads
// the same columns and digests a fingerprint text of each. Records: 100,000 and 1,000,000.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "models/invoice.h"
#include "services/storage/storage_service.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/invoice_chain_check.h"
#include "utils/json_text.h"
#include "utils/numbers.h"
#include "utils/timezone.h"

namespace fs = std::filesystem;

namespace {

// A store holding one issuer's chain of `records` records with real fingerprints, made once
// per size.
const nubelia::StorageService& chain_store(int records) {
  static std::map<int, nubelia::StorageService*> stores;
  auto& store = stores[records];
  if (store) return *store;
  const fs::path dir = fs::temp_directory_path() /
                       ("nubelia_full_chain_bench_" + std::to_string(getpid()) + "_" + std::to_string(records));
  fs::remove_all(dir);
  fs::create_directories(dir);
  store = new nubelia::StorageService((dir / "invoices.db").string());
  auto db = store->database().connect();
  SQLite::Transaction tx(db);
  SQLite::Statement q(db,
                      "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, invoice_type, "
                      "issuer_nif, total_vat, total_amount, hash_value, previous_hash, invoice_data, aeat_status) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'Local')");
  nubelia::InvoiceFields f;
  f.invoice_series = "B";
  f.issue_date = nubelia::DateTime(nubelia::LocalDateTime{date::local_days{date::year{2026} / 3 / 7}});
  f.issuer = nubelia::Issuer{};
  f.issuer->name = "Taller Ruiz, S.L.";
  f.issuer->nif = "B12345674";
  f.items = {{"Servicio", 2, 100.0, 21.0}, {"Material", 1.5, 10.0, 10.0}};
  std::string previous;
  for (int i = 1; i <= records; ++i) {
    f.invoice_number = std::to_string(i);
    nubelia::Invoice invoice(f);
    invoice.generation_timestamp =
        nubelia::DateTime(nubelia::LocalDateTime{date::local_days{date::year{2026} / 3 / 7}} + std::chrono::seconds(i),
                          std::chrono::hours(1));
    const std::string hash = nubelia::HashService().generate_invoice_hash(invoice, previous);
    int k = 1;
    q.bind(k++, invoice.invoice_series);
    q.bind(k++, invoice.invoice_number);
    q.bind(k++, invoice.full_invoice_number());
    q.bind(k++, invoice.invoice_type);
    q.bind(k++, invoice.issuer->nif);
    q.bind(k++, nubelia::round2(invoice.total_vat()));
    q.bind(k++, nubelia::round2(invoice.total_amount()));
    q.bind(k++, hash);
    q.bind(k++, previous);
    q.bind(k++, nubelia::dump_json(invoice.to_dict()));
    q.exec();
    q.reset();
    previous = hash;
  }
  tx.commit();
  return *store;
}

void BM_FullChainCheck(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const auto& store = chain_store(records);
  for (auto _ : state) {
    const nubelia::ChainCheckReport report = nubelia::check_invoice_chains(store.database(), "B12345674");
    if (!report.valid() || report.records != records) state.SkipWithError("the chain does not verify");
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * records, benchmark::Counter::kIsRate);
}

// The anchor: the same rows and columns through sqlite3_step, a fingerprint text of the
// same shape built from the columns, and its SHA-256.
void BM_BareReadAndDigest(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const auto& store = chain_store(records);
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(store.database().path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, issuer_nif, hash_value, previous_hash, invoice_data, full_invoice_number, "
                       "invoice_type, total_vat, total_amount FROM invoices WHERE issuer_nif = ? ORDER BY id",
                       -1, &q, nullptr);
    sqlite3_bind_text(q, 1, "B12345674", -1, SQLITE_STATIC);
    std::size_t bytes = 0;
    std::string text;
    char amounts[64];
    while (sqlite3_step(q) == SQLITE_ROW) {
      std::snprintf(amounts, sizeof amounts, "%.2f&ImporteTotal=%.2f", sqlite3_column_double(q, 7),
                    sqlite3_column_double(q, 8));
      text.assign("IDEmisorFactura=");
      text.append(reinterpret_cast<const char*>(sqlite3_column_text(q, 1)));
      text.append("&NumSerieFactura=");
      text.append(reinterpret_cast<const char*>(sqlite3_column_text(q, 5)));
      text.append("&FechaExpedicionFactura=07-03-2026&TipoFactura=");
      text.append(reinterpret_cast<const char*>(sqlite3_column_text(q, 6)));
      text.append("&CuotaTotal=");
      text.append(amounts);
      text.append("&Huella=");
      text.append(reinterpret_cast<const char*>(sqlite3_column_text(q, 3)));
      text.append("&FechaHoraHusoGenRegistro=2026-03-07T00:00:01+01:00");
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(q, 4)) + sqlite3_column_bytes(q, 2);
      bytes += nubelia::HashService::digest_text(text).size();
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * records, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FullChainCheck)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BareReadAndDigest)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Opening a store (the start-up step) with 0, 100,000 and 1,000,000 records in it.
void BM_StartUpOnAStoreOf(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const std::string path =
      records == 0
          ? (fs::temp_directory_path() / ("nubelia_startup_bench_" + std::to_string(getpid()) + ".db")).string()
          : chain_store(records).database().path();
  for (auto _ : state) {
    nubelia::Database::forget_schema_state(path);
    nubelia::StorageService store(path);
    benchmark::DoNotOptimize(store.numbering().get_next_invoice_number(2026, "F1", "B").number);
  }
}

BENCHMARK(BM_StartUpOnAStoreOf)->Arg(0)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
