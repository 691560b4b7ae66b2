// Issuing one invoice without its PDF (number check, chain append, signed local record,
// stored row) onto stores that already hold 10,000, 100,000 and 1,000,000 invoices of the
// same issuer, beside the anchor of one commit of one row on the same store. The median
// time of one invoice is the counter median_ms; max_vm_steps is the most virtual-machine
// steps any one statement of those issues took, which grows with the rows a statement
// reads.
//
// The stores are made once into the benchmarks' cache folder (see cached_chain_store) and
// reused by later runs; what a run adds is removed again at its end. Before the figures,
// every statement the issues ran on each store is printed to standard error with its query
// plan on that store.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "bench_chain_store.h"
#include "bench_issuing.h"
#include "bench_local_mode.h"
#include "services/invoicing/invoice_service.h"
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

int on_profile(unsigned, void*, void* p, void*) {
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  const char* sql = sqlite3_sql(stmt);
  if (!sql) return 0;
  const long steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
  std::lock_guard guard(trace_mutex);
  if (!tracing) return 0;
  StatementCost& cost = traced[sql];
  ++cost.runs;
  cost.max_steps = std::max(cost.max_steps, steps);
  return 0;
}

int trace_connection(sqlite3* db, const char**, const void*) {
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

void BM_IssueOntoStoreOf(benchmark::State& state) {
  install_tracing();
  const int records = static_cast<int>(state.range(0));
  const std::string path = nubelia::bench::cached_chain_store(records);
  nubelia::bench::LocalModeFolder folder("issuing_store_size");
  if (!folder.ok()) {
    state.SkipWithError("the openssl command could not make a certificate");
    return;
  }
  nubelia::Database::forget_schema_state(path);
  nubelia::InvoiceService service(nubelia::InvoiceStores::of(std::make_shared<nubelia::StorageService>(path)),
                                  (folder.dir() / "invoices").string(), folder.settings(), nullptr);
  nubelia::SystemInfo system;
  const std::string series = run_series("ISSUE");
  int n = 0;
  nubelia::Invoice warm = issuing_invoice(series, ++n);
  service.create_invoice(warm, system, "es", false, false);

  set_tracing(true);
  std::vector<double> times;
  for (auto _ : state) {
    nubelia::Invoice invoice = issuing_invoice(series, ++n);
    const auto start = std::chrono::steady_clock::now();
    const nubelia::IssueResult r = service.create_invoice(invoice, system, "es", false, false);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r.success) state.SkipWithError(r.message.c_str());
  }
  set_tracing(false);
  print_plans(path, records);
  state.counters["median_ms"] = median_of(times);
  state.counters["max_vm_steps"] = static_cast<double>(max_traced_steps());
  remove_series(path, series);
}

BENCHMARK(BM_IssueOntoStoreOf)->Apply(on_each_store);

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

}  // namespace
