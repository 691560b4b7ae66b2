// The quarterly tax report over 100,000 invoices of one issuer, all in the quarter (the
// year-to-date read takes them again), and the XLSX export of a quarter of 10,000. The
// anchor beside the report is SQLite alone: the report's query stepped through, each
// row's columns and stored text read and nothing decoded.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "services/reports/report_export_service.h"
#include "services/reports/reports_service.h"
#include "services/storage/storage_service.h"

namespace fs = std::filesystem;

namespace {

// The folder is made once per process, on the first call, and shared by the database and the
// workbook. The process id keeps two runs at once apart; clearing it first drops what an earlier
// process with the same id left behind.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("nubelia_tax_report_bench_" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The invoice depends on nothing but `i`, so each run measures the same data. For i = 12 it is
// dated 2025-01-13, goes to client 12, has a first line at 10% VAT and withholds 15%; the net
// amount is 2 × 49.95 + 5.5 = 105.40 for every `i`.
nubelia::Json sample_invoice(int i) {
  // Days stop at 28 so that each one exists in February too.
  const std::string day = (i % 28 + 1 < 10 ? "0" : "") + std::to_string(i % 28 + 1);
  // Months run from 01 to 03, which keeps every invoice inside the first quarter the benchmarks
  // ask for.
  const std::string month = "0" + std::to_string(i % 3 + 1);
  return {
      {"full_invoice_number", "F-" + std::to_string(i)},
      {"issue_date", "2025-" + month + "-" + day + "T10:00:00"},
      {"recipient", {{"name", "Cliente " + std::to_string(i % 500)}, {"nif", "B" + std::to_string(i % 500)}}},
      {"items",
       nubelia::Json::array(
           {{{"description", "Servicio"}, {"quantity", 2}, {"unit_price", 49.95}, {"vat_rate", i % 4 == 0 ? 10 : 21}},
            {{"description", "Extra"}, {"quantity", 1}, {"unit_price", 5.5}, {"vat_rate", 21}}})},
      {"irpf_rate", i % 3 == 0 ? 15.0 : 0.0},
      {"invoice_type", "F1"}};
}

// Google Benchmark may call a benchmark function several times to settle its iteration count; the
// static store is filled by the first caller and reused after that. It is never deleted, so the
// returned reference stays valid until the process ends.
const nubelia::StorageService& report_store() {
  static nubelia::StorageService* store = [] {
    auto* s = new nubelia::StorageService((bench_dir() / "invoices.db").string());
    auto db = s->database().connect();
    // One transaction covers all the inserts; without it SQLite would commit each row separately.
    SQLite::Transaction tx(db);
    SQLite::Statement q(db,
                        "INSERT INTO invoices (invoice_number, full_invoice_number, issue_date, invoice_type, "
                        "issuer_nif, hash_value, invoice_data) VALUES (?, ?, ?, 'F1', 'B12345674', ?, ?)");
    for (int i = 1; i <= 100000; ++i) {
      const nubelia::Json data = sample_invoice(i);
      q.bind(1, std::to_string(i));
      q.bind(2, data["full_invoice_number"].get<std::string>());
      q.bind(3, data["issue_date"].get<std::string>());
      q.bind(4, "H" + std::to_string(i));
      q.bind(5, data.dump());
      q.exec();
      // The statement must be reset before it takes the next row's values.
      q.reset();
    }
    // Without the commit, the transaction's destructor would roll every row back.
    tx.commit();
    return s;
  }();
  return *store;
}

void BM_QuarterlyReport100k(benchmark::State& state) {
  // Fetched before the loop, so filling the database is not timed.
  const auto& store = report_store();
  nubelia::ReportsService reports{
      {store.statistics(), store.spendings(), store.recurring_invoices(), store.recurring_spendings()}};
  for (auto _ : state) {
    auto data = reports.get_quarterly_report_data(2025, 1, nullptr, "B12345674");
    // Every generated row matches the quarter and the issuer, so any other count means the report
    // did less work than the timing claims.
    if (data["totals"]["count"] != 100000) state.SkipWithError("the quarter lost invoices");
    benchmark::DoNotOptimize(data);
  }
}

// What the database costs the report: the year-so-far read of the quarter's issuer, with
// the columns and the stored invoice text the report takes, nothing decoded.
void BM_QuarterlyReadAnchor100k(benchmark::State& state) {
  const auto& store = report_store();
  for (auto _ : state) {
    // Connecting and preparing the statement are inside the loop, so they count towards the
    // anchor.
    auto db = store.database().connect();
    SQLite::Statement q(db,
                        "SELECT id, invoice_data, hash_value, aeat_status FROM invoices WHERE substr(issue_date, 1, "
                        "10) BETWEEN substr(?, 1, 10) AND substr(?, 1, 10) AND invoice_type NOT LIKE 'SEED%' AND "
                        "issuer_nif = ? ORDER BY substr(issue_date, 1, 10) ASC, id ASC");
    // Both bounds are whole days: cutting the stored date to ten characters turns
    // "2025-03-28T10:00:00" into "2025-03-28", which compares as text.
    q.bind(1, "2025-01-01");
    q.bind(2, "2025-03-31");
    q.bind(3, "B12345674");
    std::int64_t rows = 0;
    std::size_t bytes = 0;
    while (q.executeStep()) {
      benchmark::DoNotOptimize(q.getColumn(0).getInt64());
      const SQLite::Column data = q.getColumn(1);
      bytes += static_cast<std::size_t>(data.getBytes());
      benchmark::DoNotOptimize(data.getText());
      benchmark::DoNotOptimize(q.getColumn(2).getText());
      benchmark::DoNotOptimize(q.getColumn(3).getText());
      ++rows;
    }
    if (rows != 100000) state.SkipWithError("the read lost rows");
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_QuarterlyXlsx10k(benchmark::State& state) {
  // The invoices and their breakdowns are computed ahead of the loop, leaving the export alone in
  // the timing.
  nubelia::Json invoices = nubelia::Json::array();
  for (int i = 1; i <= 10000; ++i) invoices.push_back(sample_invoice(i));
  const nubelia::Json report = {{"invoices", invoices},
                                {"vat_breakdown", nubelia::ReportsService::aggregate_vat_breakdown(invoices)},
                                {"client_breakdown", nubelia::ReportsService::aggregate_client_breakdown(invoices)},
                                {"irpf_summary", nubelia::ReportsService::aggregate_irpf_summary(invoices)},
                                {"ytd_accumulated", {{"income", 1.0}, {"withholdings", 0.0}}},
                                {"period", {{"year", 2025}, {"quarter", 1}}}};
  const std::string path = (bench_dir() / "quarter.xlsx").string();
  nubelia::ReportExportService exporter;
  // Each pass writes to the same path, so later passes find the previous workbook there.
  for (auto _ : state) exporter.export_xlsx(report, path);
}

}  // namespace

BENCHMARK(BM_QuarterlyReport100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuarterlyReadAnchor100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuarterlyXlsx10k)->Unit(benchmark::kMillisecond);
