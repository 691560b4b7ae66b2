// Issuing one invoice without its PDF (number check, chain append, signed local record,
// stored row) onto stores that already hold 10,000, 100,000 and 1,000,000 invoices of the
// same issuer, beside the anchor of one commit of one row on the same store. The median
// time of one invoice is the counter median_ms; max_vm_steps is the most virtual-machine
// steps any one statement of those issues took, which grows with the rows a statement
// reads; opens_per_issue counts the connections an issue opened on any file.
//
// The stores are made once into the benchmarks' cache folder (see cached_chain_store) and
// reused by later runs; what a run adds is removed again at its end. Before the figures,
// every statement the issues ran on each store is printed to standard error with its query
// plan on that store.
//
// On the store of 10,000 also: the same issuing from eight threads at once; and the
// look-ups an issue from the page makes before its chain step (median_us, and the
// connections a round opened), beside the anchor of the same statements with the same
// values on one connection kept open.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "bench_chain_store.h"
#include "bench_issuing.h"
#include "bench_local_mode.h"
#include "services/invoicing/invoice_issuing.h"
#include "services/storage/database.h"

namespace {

using nubelia::bench::issuing_invoice;
using nubelia::bench::median_of;

// ---- what each statement cost, from every connection the process opens -------------------

struct StatementCost {
  long runs = 0;
  long max_steps = 0;
};

std::mutex trace_mutex;
bool tracing = false;
std::map<std::string, StatementCost> traced;
// With recording on, every statement run, its values in its text.
bool recording = false;
std::vector<std::string> recorded;

int on_profile(unsigned, void*, void* p, void*) {
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  const char* sql = sqlite3_sql(stmt);
  if (!sql) return 0;
  const long steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
  std::lock_guard guard(trace_mutex);
  if (recording) {
    if (char* text = sqlite3_expanded_sql(stmt)) {
      recorded.emplace_back(text);
      sqlite3_free(text);
    }
  }
  if (!tracing) return 0;
  StatementCost& cost = traced[sql];
  ++cost.runs;
  cost.max_steps = std::max(cost.max_steps, steps);
  return 0;
}

std::atomic<long> opened{0};

int trace_connection(sqlite3* db, const char**, const void*) {
  opened.fetch_add(1, std::memory_order_relaxed);
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, on_profile, nullptr);
  return SQLITE_OK;
}

void install_tracing() {
  static const bool installed = [] {
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&trace_connection));
    return true;
  }();
  (void)installed;
}

void set_tracing(bool on) {
  std::lock_guard guard(trace_mutex);
  tracing = on;
  if (on) traced.clear();
}

long max_traced_steps() {
  std::lock_guard guard(trace_mutex);
  long most = 0;
  for (const auto& [sql, cost] : traced) most = std::max(most, cost.max_steps);
  return most;
}

// Each traced statement with its plan on the store at `path`.
void print_plans(const std::string& path, int records) {
  std::map<std::string, StatementCost> seen;
  {
    std::lock_guard guard(trace_mutex);
    seen = traced;
  }
  auto db = nubelia::Database::connect_to(path);
  std::cerr << "---- statements of one issue on a store of " << records << " invoices\n";
  for (const auto& [sql, cost] : seen) {
    std::cerr << "[" << cost.runs << " runs, at most " << cost.max_steps << " steps] " << sql << "\n";
    const bool planned = sql.rfind("SELECT", 0) == 0 || sql.rfind("INSERT", 0) == 0 || sql.rfind("UPDATE", 0) == 0 ||
                         sql.rfind("DELETE", 0) == 0 || sql.rfind("WITH", 0) == 0;
    if (!planned) continue;
    try {
      SQLite::Statement plan(db, "EXPLAIN QUERY PLAN " + sql);
      while (plan.executeStep()) std::cerr << "      " << plan.getColumn(3).getString() << "\n";
    } catch (const std::exception& e) {
      std::cerr << "      (no plan: " << e.what() << ")\n";
    }
  }
}

// Removes the rows of `series` again, so the cached store stays as it was made.
void remove_series(const std::string& path, const std::string& series) {
  auto db = nubelia::Database::connect_to(path);
  SQLite::Statement q(db, "DELETE FROM invoices WHERE invoice_series = ?");
  q.bind(1, series);
  q.exec();
}

std::string run_series(const char* kind) { return std::string(kind) + "-" + std::to_string(getpid()); }

// The store sizes, and the timing every benchmark here shares.
void on_each_store(benchmark::internal::Benchmark* b) {
  b->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
}

// A service issuing onto the store at `path` in local-compliance mode; none (the benchmark
// skipped) when the folder could not make its certificate.
std::shared_ptr<nubelia::InvoiceIssuing> issuing_service(benchmark::State& state, const std::string& path,
                                                         const nubelia::bench::LocalModeFolder& folder) {
  if (!folder.ok()) {
    state.SkipWithError("the openssl command could not make a certificate");
    return nullptr;
  }
  nubelia::Database::forget_schema_state(path);
  return folder.issuing(path, "invoices", nullptr);
}

void BM_IssueOntoStoreOf(benchmark::State& state) {
  install_tracing();
  const int records = static_cast<int>(state.range(0));
  const std::string path = nubelia::bench::cached_chain_store(records);
  nubelia::bench::LocalModeFolder folder("issuing_store_size");
  const auto issuing = issuing_service(state, path, folder);
  if (!issuing) return;
  nubelia::InvoiceIssuing& service = *issuing;
  nubelia::SystemInfo system;
  const std::string series = run_series("ISSUE");
  int n = 0;
  nubelia::Invoice warm = issuing_invoice(series, ++n);
  if (const nubelia::IssueResult r = service.create_invoice(warm, system, "es", false, false); !r) {
    state.SkipWithError(r.message().c_str());
    return;
  }

  set_tracing(true);
  std::vector<double> times;
  const long opened_before = opened.load();
  for (auto _ : state) {
    nubelia::Invoice invoice = issuing_invoice(series, ++n);
    const auto start = std::chrono::steady_clock::now();
    const nubelia::IssueResult r = service.create_invoice(invoice, system, "es", false, false);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r) state.SkipWithError(r.message().c_str());
  }
  set_tracing(false);
  const long opens = opened.load() - opened_before;
  print_plans(path, records);
  state.counters["median_ms"] = median_of(times);
  state.counters["max_vm_steps"] = static_cast<double>(max_traced_steps());
  state.counters["opens_per_issue"] = static_cast<double>(opens) / static_cast<double>(times.size());
  remove_series(path, series);
}

BENCHMARK(BM_IssueOntoStoreOf)->Apply(on_each_store);

// The same issuing from eight threads at once on the store of 10,000, 25 invoices each:
// per_invoice_ms is the wall time divided by the invoices, to set beside median_ms above.
void BM_IssueOntoStoreOfFromEightThreads(benchmark::State& state) {
  install_tracing();
  const int records = static_cast<int>(state.range(0));
  const std::string path = nubelia::bench::cached_chain_store(records);
  nubelia::bench::LocalModeFolder folder("issuing_store_size_threads");
  const auto issuing = issuing_service(state, path, folder);
  if (!issuing) return;
  nubelia::InvoiceIssuing& service = *issuing;
  nubelia::SystemInfo system;
  const std::string series = run_series("THREADS");
  std::atomic<int> n{0};
  nubelia::Invoice warm = issuing_invoice(series, ++n);
  if (const nubelia::IssueResult r = service.create_invoice(warm, system, "es", false, false); !r) {
    state.SkipWithError(r.message().c_str());
    return;
  }
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> failed{0};
  double wall_ms = 0;
  const long opened_before = opened.load();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          nubelia::Invoice invoice = issuing_invoice(series, ++n);
          if (!service.create_invoice(invoice, system, "es", false, false).ok()) ++failed;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    wall_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  if (failed > 0) state.SkipWithError("an issue failed");
  const double invoices = static_cast<double>(kThreads * kEach) * static_cast<double>(state.iterations());
  state.counters["per_invoice_ms"] = wall_ms / invoices;
  state.counters["opens_per_issue"] = static_cast<double>(opened.load() - opened_before) / invoices;
  remove_series(path, series);
}

BENCHMARK(BM_IssueOntoStoreOfFromEightThreads)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Anchor: one commit of one invoice row on the same store.
void BM_AnchorCommitOntoStoreOf(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const std::string path = nubelia::bench::cached_chain_store(records);
  nubelia::StorageService store(path);
  const std::string series = run_series("COMMIT");
  int n = 0;
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto db = store.database().connect();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement q(db, "INSERT INTO invoices (invoice_series, invoice_number, hash_value) VALUES (?, ?, ?)");
    q.bind(1, series);
    q.bind(2, std::to_string(++n));
    q.bind(3, series + "-H" + std::to_string(n));
    q.exec();
    tx.commit();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["median_ms"] = median_of(times);
  remove_series(path, series);
}

BENCHMARK(BM_AnchorCommitOntoStoreOf)->Apply(on_each_store);

// ---- the look-ups of an issue from the page, before its chain step -----------------------

// One round: the issuer (by NIF and the managing one), the customer, the products of the
// lines, the next number, the chain's tail and the issuer count.
void issuing_look_ups(const nubelia::StorageService& store) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (int i = 1; i <= 8; ++i) out.push_back("Servicio " + std::to_string(i));
    return out;
  }();
  benchmark::DoNotOptimize(store.issuers().get_issuer(nubelia::bench::kChainIssuerNif));
  benchmark::DoNotOptimize(store.issuers().get_manager_issuer());
  benchmark::DoNotOptimize(store.customers().get_customer("B87654321"));
  benchmark::DoNotOptimize(store.products().get_products_by_names(names));
  benchmark::DoNotOptimize(store.numbering().get_next_invoice_number(std::nullopt, "F1", "B"));
  benchmark::DoNotOptimize(store.invoices().get_last_invoice_hash(nubelia::bench::kChainIssuerNif));
  benchmark::DoNotOptimize(store.issuers().get_issuer_count());
}

void on_small_store(benchmark::internal::Benchmark* b) {
  b->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);
}

void BM_IssuingLookUpsOnStoreOf(benchmark::State& state) {
  install_tracing();
  const std::string path = nubelia::bench::cached_chain_store(static_cast<int>(state.range(0)));
  nubelia::StorageService store(path);
  issuing_look_ups(store);
  std::vector<double> times;
  const long opened_before = opened.load();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    issuing_look_ups(store);
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["median_us"] = median_of(times);
  state.counters["opens_per_round"] =
      static_cast<double>(opened.load() - opened_before) / static_cast<double>(times.size());
}

BENCHMARK(BM_IssuingLookUpsOnStoreOf)->Apply(on_small_store);

// Anchor: the statements one round ran, with their values, on one connection kept open
// (each prepared anew, as the look-ups do).
void BM_AnchorLookUpStatementsOnOneConnection(benchmark::State& state) {
  install_tracing();
  const std::string path = nubelia::bench::cached_chain_store(static_cast<int>(state.range(0)));
  nubelia::StorageService store(path);
  {
    std::lock_guard guard(trace_mutex);
    recorded.clear();
    recording = true;
  }
  issuing_look_ups(store);
  // The look-ups' own statements, without the settings a new connection runs.
  std::vector<std::string> statements;
  {
    std::lock_guard guard(trace_mutex);
    recording = false;
    std::copy_if(recorded.begin(), recorded.end(), std::back_inserter(statements),
                 [](const std::string& sql) { return sql.rfind("PRAGMA", 0) != 0; });
    recorded.clear();
  }
  auto db = store.database().connect();
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& sql : statements) {
      SQLite::Statement q(db, sql);
      while (q.executeStep()) benchmark::DoNotOptimize(q.getColumn(0).getText());
    }
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["median_us"] = median_of(times);
  state.counters["statements"] = static_cast<double>(statements.size());
}

BENCHMARK(BM_AnchorLookUpStatementsOnOneConnection)->Apply(on_small_store);

}  // namespace
