// The screens a user opens, through the page dispatcher, on a store of issued invoices
// (NUBELIA_SCREENS_INVOICES, 100,000 by default: ten years of dates, 500 customers, one in
// ten with IRPF, three issuers of which one holds 20 invoices): the payment ledger's first
// page and a year's, the register list (newest, of the small issuer, a deep page), the
// dashboard, the profit and loss, the issuers found in invoices and the database export
// with the peak memory it adds (read it in a process of its own: see bench_dir). Each beside an anchor in the same run:
// SQLite alone on one connection reading the same rows (for a page, the rows shown) and making them JSON.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "api/app_api.h"
#include "config/data_folders.h"
#include "models/invoice.h"
#include "services/storage/storage_service.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/numbers.h"
#include "utils/timezone.h"

namespace fs = std::filesystem;
using nubelia::Json;

namespace {

int invoice_count() {
  const char* given = std::getenv("NUBELIA_SCREENS_INVOICES");
  return given ? std::atoi(given) : 100000;
}

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    // NUBELIA_SCREENS_DATA_DIR: a data folder an earlier run filled, used as it is (so that
    // one screen's peak memory can be read in a process of its own).
    if (const char* kept = std::getenv("NUBELIA_SCREENS_DATA_DIR")) {
      setenv("NUBELIA_DATA_DIR", kept, 1);
      return fs::path(kept);
    }
    fs::path d = fs::temp_directory_path() / ("nubelia_screens_bench_" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d / "exports");
    setenv("NUBELIA_DATA_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

constexpr char kSmallIssuer[] = "A11111111";

std::string& store_path() {
  static std::string path;
  return path;
}

// Rows as the issuing path writes them: the columns beside the document.
void fill(nubelia::StorageService& store, int count) {
  using namespace nubelia;
  auto db = store.database().connect();
  db.exec("PRAGMA cache_size = -1048576");
  SQLite::Transaction tx(db);
  SQLite::Statement q(db,
                      "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, "
                      "invoice_type, record_type, issuer_nif, issuer_name, recipient_nif, recipient_name, subtotal, "
                      "total_vat, total_amount, hash_value, previous_hash, generation_timestamp, timezone_offset, "
                      "invoice_data, environment, aeat_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', "
                      "?, ?, ?, 'local_compliance', 'Local')");
  InvoiceFields f;
  f.invoice_series = "F";
  f.items = {{"Servicio", 2, 49.95, 21.0}, {"Material", 1, 5.5, 10.0}};
  const auto start = date::local_days{date::year{2016} / 1 / 1};
  for (int i = 1; i <= count; ++i) {
    f.invoice_number = std::to_string(i);
    f.issuer = Issuer{};
    f.issuer->nif = i <= 20 ? kSmallIssuer : (i % 2 ? "B12345674" : "B76543214");
    f.issuer->name = "Emisor " + f.issuer->nif;
    f.recipient = Recipient{};
    f.recipient->name = "Cliente " + std::to_string(i % 500);
    f.recipient->nif = "B" + std::to_string(10000000 + i % 500);
    f.irpf_rate = i % 10 == 0 ? 15.0 : 0.0;
    // Ten years of days, in issue order.
    const auto day = start + date::days(static_cast<int>(static_cast<long long>(i) * 3652 / count));
    f.issue_date = DateTime(LocalDateTime{day});
    f.due_date = DateTime(LocalDateTime{day + date::days(30)});
    Invoice invoice(f);
    invoice.generation_timestamp = DateTime(LocalDateTime{day} + std::chrono::seconds(i), std::chrono::hours(1));
    int k = 1;
    q.bind(k++, invoice.invoice_series);
    q.bind(k++, invoice.invoice_number);
    q.bind(k++, invoice.full_invoice_number());
    q.bind(k++, to_iso(invoice.issue_date));
    q.bind(k++, invoice.invoice_type);
    q.bind(k++, invoice.record_type);
    q.bind(k++, invoice.issuer->nif);
    q.bind(k++, invoice.issuer->name);
    q.bind(k++, invoice.recipient->nif);
    q.bind(k++, invoice.recipient->name);
    q.bind(k++, round2(invoice.subtotal()));
    q.bind(k++, round2(invoice.total_vat()));
    q.bind(k++, round2(invoice.total_amount()));
    q.bind(k++, "H" + std::to_string(i));
    q.bind(k++, to_iso(*invoice.generation_timestamp));
    q.bind(k++, invoice.timezone_offset);
    q.bind(k++, dump_json(invoice.to_dict()));
    q.exec();
    q.reset();
  }
  tx.commit();
}

nubelia::api::AppApi& bridge() {
  static nubelia::api::AppApi* api = [] {
    bench_dir();
    nubelia::set_log_to_stderr(false);
    std::string path;
    {
      nubelia::api::AppApi first;
      path = first.storage()->database().path();
      if (!std::getenv("NUBELIA_SCREENS_DATA_DIR")) fill(*first.storage(), invoice_count());
    }
    // A second start writes the planner's statistics, as the application's next start does.
    nubelia::Database::forget_schema_state(path);
    auto* made = new nubelia::api::AppApi();
    store_path() = path;
    return made;
  }();
  return *api;
}

Json call(const std::string& method, const Json& args) {
  auto out = bridge().call(method, args);
  if (!out.resolved) throw std::runtime_error(method + ": " + out.error);
  return out.result;
}

void page_call(benchmark::State& state, const std::string& method, const Json& args) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Json answer = call(method, args);
    bytes = answer.dump().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// SQLite alone: the statement's rows read on one open connection, each made a JSON row.
void anchor(benchmark::State& state, const std::string& sql) {
  bridge();
  SQLite::Database db(store_path(), SQLite::OPEN_READONLY);
  for (auto _ : state) {
    SQLite::Statement q(db, sql);
    Json rows = Json::array();
    while (q.executeStep()) {
      Json row = Json::array();
      for (int c = 0; c < q.getColumnCount(); ++c) {
        const auto column = q.getColumn(c);
        if (column.isText()) {
          row.push_back(column.getString());
        } else {
          row.push_back(column.getDouble());
        }
      }
      rows.push_back(std::move(row));
    }
    const std::string text = rows.dump();
    benchmark::DoNotOptimize(text);
  }
}

const char* kYear = "2020";

}  // namespace

static void BM_BuildTheStore(benchmark::State& s) {
  for (auto _ : s) bridge();
}
static void BM_LedgerFirstPage(benchmark::State& s) { page_call(s, "get_payment_ledger", Json::array({nullptr, 1})); }
static void BM_LedgerFirstPageAnchor(benchmark::State& s) {
  anchor(s,
         "SELECT id, full_invoice_number, recipient_name, recipient_nif, issue_date, due_date, total_amount, "
         "(SELECT COALESCE(SUM(amount), 0) FROM payments WHERE source_type = 'invoice' AND source_id = invoices.id) "
         "FROM invoices ORDER BY (CASE WHEN invoice_type = 'SEED' THEN '' ELSE COALESCE(issue_date, '') END) DESC, "
         "generation_timestamp DESC, id DESC LIMIT 100");
}
static void BM_LedgerYearPage(benchmark::State& s) {
  page_call(
      s, "get_payment_ledger",
      Json::array({{{"date_from", std::string(kYear) + "-01-01"}, {"date_to", std::string(kYear) + "-12-31"}}, 1}));
}
static void BM_LedgerYearSumsAnchor(benchmark::State& s) {
  anchor(s, std::string("SELECT COUNT(*), TOTAL(total_amount), TOTAL((SELECT COALESCE(SUM(amount), 0) FROM payments "
                        "WHERE source_type = 'invoice' AND source_id = invoices.id)) FROM invoices WHERE "
                        "(CASE WHEN invoice_type = 'SEED' THEN '' ELSE COALESCE(issue_date, '') END) BETWEEN '") +
                kYear + "-01-01' AND '" + kYear + "-12-31\xFF'");
}
static void BM_InvoiceList(benchmark::State& s) { page_call(s, "get_invoice_list", Json::array()); }
static void BM_InvoiceListAnchor(benchmark::State& s) {
  anchor(s,
         "SELECT id, invoice_data, hash_value, aeat_status FROM invoices ORDER BY generation_timestamp DESC, id "
         "DESC LIMIT 100");
}
static void BM_InvoiceListSmallIssuer(benchmark::State& s) {
  page_call(s, "get_invoice_list", Json::array({nullptr, kSmallIssuer}));
}
static void BM_InvoiceListNewIssuer(benchmark::State& s) {
  page_call(s, "get_invoice_list", Json::array({nullptr, "B99999999"}));
}
static void BM_InvoiceListPage500(benchmark::State& s) {
  page_call(s, "get_invoice_list", Json::array({nullptr, nullptr, 500}));
}
static void BM_Dashboard(benchmark::State& s) { page_call(s, "get_dashboard_stats", Json::array({2020, 6, 2})); }
static void BM_DashboardAnchor(benchmark::State& s) {
  anchor(s,
         "SELECT COUNT(*), SUM(subtotal), SUM(total_vat), SUM(total_amount) FROM invoices WHERE "
         "substr(issue_date, 1, 10) >= '2020-01-01' AND substr(issue_date, 1, 10) < '2021-01-01'");
}
static void BM_ProfitAndLoss(benchmark::State& s) { page_call(s, "get_profit_and_loss", Json::array({2020})); }
static void BM_IssuersFromInvoices(benchmark::State& s) { page_call(s, "get_issuers_from_invoices", Json::array()); }
static void BM_IssuersAnchor(benchmark::State& s) { anchor(s, "SELECT DISTINCT issuer_nif FROM invoices"); }

// The export once per iteration; the peak resident memory it adds above the start (the
// peak is reset before each run).
// A figure of /proc/self/status in kB: "VmHWM:" the peak resident size, "VmRSS:" the present.
static long status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}
static void BM_ExportDatabase(benchmark::State& s) {
  bridge();
  long added = 0;
  for (auto _ : s) {
    s.PauseTiming();
    const fs::path target = fs::path(nubelia::get_data_subdir("exports")) / "run";
    fs::remove_all(target);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kb("VmRSS:");
    s.ResumeTiming();
    const Json answer = call("export_database", Json::array({target.string()}));
    if (answer["ok"] != true) s.SkipWithError(answer.dump().c_str());
    added = std::max(added, status_kb("VmHWM:") - before);
  }
  s.counters["peak_added_mb"] = static_cast<double>(added) / 1024.0;
}

BENCHMARK(BM_BuildTheStore)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LedgerFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LedgerFirstPageAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LedgerYearPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LedgerYearSumsAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvoiceList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvoiceListAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvoiceListSmallIssuer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvoiceListNewIssuer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvoiceListPage500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dashboard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProfitAndLoss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IssuersFromInvoices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IssuersAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportDatabase)->Unit(benchmark::kMillisecond)->Iterations(1);
