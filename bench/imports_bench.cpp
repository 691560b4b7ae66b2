// Reading a 100,000-row batch-invoice file as CSV and as a workbook, and grouping a file of
// 1,000 invoices: the readers stream, so the cost should grow with the rows alone. And the
// import of 10,000 products beside its anchor, in turns: the same file read by the same
// reader and its rows stored by the same statement over one connection in one transaction.
#include <xlsxwriter.h>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "bench_interleaved.h"
#include "services/imports/import_layouts.h"
#include "services/imports/invoice_rows.h"
#include "services/imports/master_data.h"
#include "services/imports/tabular_reader.h"
#include "services/storage/storage_service.h"

namespace fs = std::filesystem;
using nubelia::imports::BatchInvoiceRows;
using nubelia::imports::ImportLayouts;
using nubelia::imports::MasterDataImport;
using nubelia::imports::TabularReader;

namespace {

// Both readers must deliver exactly this many data rows: count_rows skips the benchmark on any
// other count and works out rows/s from it.
constexpr int kRows = 100000;

// The folder is emptied and made on the first call only; later calls return the same path. The
// process id in the name keeps runs going on at the same time apart, and the first removal clears
// what an ended process with the same id may have left.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("nubelia_imports_bench_" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    // The files go with the process.
    std::atexit([] {
      // The error_code overload keeps a failed removal from throwing while the process exits. The
      // path is built again because atexit takes a plain function pointer, so the lambda cannot
      // capture d.
      std::error_code ignored;
      fs::remove_all(fs::temp_directory_path() / ("nubelia_imports_bench_" + std::to_string(getpid())), ignored);
    });
    return d;
  }();
  return dir;
}

// Three consecutive rows share an invoice number and customer: rows 0, 1 and 2 give INV0, row 3
// starts INV1. The cells follow the order of the headers written above them, and none may hold a
// semicolon, a quote or a line break, since csv_file writes them unquoted. The comma in "10,50" is
// harmless there because the separator is a semicolon.
std::vector<std::string> row_of(int i) {
  return {"INV" + std::to_string(i / 3),
          "12345678Z",
          "Cliente " + std::to_string(i / 3),
          "Calle Mayor 1",
          "05/03/2025",
          "",
          "F1",
          "01",
          "Servicio " + std::to_string(i),
          "2",
          "10,50",
          "21",
          "",
          "company",
          "",
          ""};
}

// A file is made once per row count and then reused on its name alone, so a change to row_of needs
// no clean-up beyond the new process's own folder. The stream closes on return, before the caller
// opens the path.
std::string csv_file(int rows) {
  const fs::path path = bench_dir() / ("rows" + std::to_string(rows) + ".csv");
  if (fs::exists(path)) return path.string();
  std::ofstream out(path, std::ios::binary);
  for (size_t c = 0; c < ImportLayouts::kInvoicesHeadersEs.size(); ++c)
    out << (c ? ";" : "") << ImportLayouts::kInvoicesHeadersEs[c];
  out << "\n";
  for (int i = 0; i < rows; ++i) {
    const auto row = row_of(i);
    // Empty cells still get their separator, which keeps the later columns in place.
    for (size_t c = 0; c < row.size(); ++c) out << (c ? ";" : "") << row[c];
    out << "\n";
  }
  return path.string();
}

std::string xlsx_file(int rows) {
  const fs::path path = bench_dir() / ("rows" + std::to_string(rows) + ".xlsx");
  if (fs::exists(path)) return path.string();
  lxw_workbook_options options{};
  // With constant_memory libxlsxwriter holds only the current row, so cells must be written row by
  // row from the top; the loops below keep that order.
  options.constant_memory = 1;
  lxw_workbook* book = workbook_new_opt(path.string().c_str(), &options);
  lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
  for (lxw_col_t c = 0; c < ImportLayouts::kInvoicesHeadersEs.size(); ++c) {
    worksheet_write_string(sheet, 0, c, ImportLayouts::kInvoicesHeadersEs[c].c_str(), nullptr);
  }
  for (int i = 0; i < rows; ++i) {
    const auto row = row_of(i);
    for (lxw_col_t c = 0; c < row.size(); ++c) {
      // Row i goes to sheet row i + 1, as the headers take row 0. Empty cells are left out, so
      // each row has gaps at columns 5, 12, 14 and 15, counted from 0. Numbers and dates are
      // stored as text, as in the CSV.
      if (!row[c].empty()) worksheet_write_string(sheet, static_cast<lxw_row_t>(i + 1), c, row[c].c_str(), nullptr);
    }
  }
  // Closing assembles the workbook file and frees the book and its sheet; neither pointer may be
  // used afterwards.
  workbook_close(book);
  return path.string();
}

void count_rows(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    std::int64_t n = 0;
    TabularReader::iter_rows(path, ImportLayouts::kInvoicesHeaders, &ImportLayouts::invoice_header_aliases(),
                             [&](const nubelia::imports::TabularRow&) {
                               ++n;
                               return true;
                             });
    if (n != kRows) state.SkipWithError("not every row was read");
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

// The file is made while the argument is evaluated, before the timed loop starts, so writing it
// does not count.
void BM_ReadCsv100k(benchmark::State& state) { count_rows(state, csv_file(kRows)); }
void BM_ReadXlsx100k(benchmark::State& state) { count_rows(state, xlsx_file(kRows)); }

void BM_ParseBatchOf1000Invoices(benchmark::State& state) {
  // 3,000 rows at three per invoice give the 1,000 invoices checked below.
  const std::string path = csv_file(3000);
  for (auto _ : state) {
    const auto [invoices, errors] = BatchInvoiceRows::parse_invoices_csv(path);
    if (invoices.size() != 1000) state.SkipWithError("the file did not give 1,000 invoices");
  }
}

constexpr int kProducts = 10000;

std::string products_file() {
  const fs::path path = bench_dir() / "products.csv";
  if (fs::exists(path)) return path.string();
  std::ofstream out(path, std::ios::binary);
  for (size_t c = 0; c < ImportLayouts::kProductsHeaders.size(); ++c)
    out << (c ? "," : "") << ImportLayouts::kProductsHeaders[c];
  out << "\n";
  for (int i = 0; i < kProducts; ++i) {
    // The separator is a comma here, so the price has a decimal point: product 501 costs 1.25.
    // Codes run from P0 to P9999 without duplicates.
    out << "P" << i << ",Producto " << i << "," << (i % 500) << ".25,21,no,,,,nota " << i << "\n";
  }
  return path.string();
}

// A store without products, made before the timing starts.
std::unique_ptr<nubelia::StorageService> empty_store() {
  const fs::path path = bench_dir() / "products.db";
  // The WAL and shared-memory files go with the database, or SQLite could find an old log beside a
  // new file. Removing a file that does not exist is not an error.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  return std::make_unique<nubelia::StorageService>(path.string());
}

void import_products(const std::string& path, nubelia::StorageService& store) {
  const auto [count, errors] = MasterDataImport::import_products(path, store.products(), true, [](std::int64_t) {});
  if (count != kProducts) throw std::runtime_error("not every product was stored");
}

// The same rows by the same reader, stored by one statement over one connection in one
// transaction.
void anchor_products(const std::string& path, nubelia::StorageService& store) {
  // Connecting, preparing and committing all fall within the anchor's measured time.
  auto db = store.database().connect();
  // IMMEDIATE takes the write lock at the start; if a row throws, the transaction's destructor
  // rolls everything back.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement q(db,
                      "INSERT INTO products (code, name, price, vat_rate, notes, stock_enabled, stock_quantity, "
                      "low_stock_threshold, updated_at) VALUES (?, ?, ?, ?, ?, 0, 0, 0, CURRENT_TIMESTAMP) "
                      "ON CONFLICT(code) DO UPDATE SET name = excluded.name, price = excluded.price, "
                      "vat_rate = excluded.vat_rate, notes = excluded.notes, updated_at = CURRENT_TIMESTAMP");
  int count = 0;
  TabularReader::iter_rows(path, ImportLayouts::kProductsHeaders, nullptr,
                           [&](const nubelia::imports::TabularRow& row) {
                             q.bind(1, nubelia::imports::row_cell(row, "code"));
                             q.bind(2, nubelia::imports::row_cell(row, "name"));
                             q.bind(3, TabularReader::to_float(nubelia::imports::row_cell(row, "price")));
                             q.bind(4, TabularReader::to_float(nubelia::imports::row_cell(row, "vat_rate"), 21.0));
                             q.bind(5, nubelia::imports::row_cell(row, "notes"));
                             q.exec();
                             // SQLite refuses new values on a statement that has run until it is
                             // reset.
                             q.reset();
                             ++count;
                             return true;
                           });
  tx.commit();
  if (count != kProducts) throw std::runtime_error("not every product was stored");
}

// Import and anchor in turns, each on a store without products made untimed; aim: 2x.
void BM_ImportProductsBesideAnchor10k(benchmark::State& state) {
  const std::string path = products_file();
  // The four steps share this pointer by reference, so each measured step relies on its prepare
  // step having just replaced the store.
  std::unique_ptr<nubelia::StorageService> store;
  nubelia::bench::Interleaved work;
  work.prepare_project = [&] { store = empty_store(); };
  work.project = [&] { import_products(path, *store); };
  work.prepare_anchor = [&] { store = empty_store(); };
  work.anchor = [&] { anchor_products(path, *store); };
  work.ratio_aim = 2.0;
  nubelia::bench::run_interleaved(state, work);
}

}  // namespace

// One iteration is enough because run_interleaved does the turns itself.
BENCHMARK(BM_ImportProductsBesideAnchor10k)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReadCsv100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadXlsx100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseBatchOf1000Invoices)->Unit(benchmark::kMillisecond);
