// A batch of 1,000 invoices issued end to end from a CSV file in local-compliance mode:
// the file read and grouped, then each invoice chained, its signed local record written,
// its PDF printed by the web view and signed. Reports the whole run and invoices per second.
#include <benchmark/benchmark.h>

#include "bench_local_mode.h"
#include "bench_web_renderer.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "services/imports/csv_service.h"
#include "services/invoicing/invoice_service.h"

namespace fs = std::filesystem;

namespace {

constexpr int kInvoices = 1000;

// One row per invoice, two lines' worth of amounts in each, every reference its own invoice.
std::string write_batch_file(const fs::path& dir) {
  const fs::path path = dir / "batch.csv";
  std::ofstream out(path, std::ios::binary);
  const auto& headers = nubelia::imports::CsvService::kInvoicesHeadersEs;
  for (size_t c = 0; c < headers.size(); ++c) out << (c ? ";" : "") << headers[c];
  out << "\n";
  for (int i = 0; i < kInvoices; ++i) {
    const std::string row[] = {"REF" + std::to_string(i),
                               "12345678Z",
                               "Cliente " + std::to_string(i),
                               "Calle Mayor 1",
                               "05/03/2025",
                               "",
                               "F1",
                               "01",
                               "Servicio mensual",
                               "2",
                               "150,00",
                               "21",
                               "",
                               "company",
                               "",
                               ""};
    for (size_t c = 0; c < std::size(row); ++c) out << (c ? ";" : "") << row[c];
    out << "\n";
  }
  return path.string();
}

void BM_BatchOf1000InvoicesFromCsv(benchmark::State& state) {
  const auto renderer = nubelia::bench::ensure_renderer();
  nubelia::bench::LocalModeFolder folder("batch");
  if (!folder.ok()) {
    state.SkipWithError("the openssl command could not make a certificate");
    return;
  }
  nubelia::InvoiceService service(
      nubelia::InvoiceStores::of(std::make_shared<nubelia::StorageService>((folder.dir() / "invoices.db").string())),
      (folder.dir() / "invoices").string(), folder.settings(), renderer);
  const std::string csv = write_batch_file(folder.dir());
  nubelia::Issuer issuer;
  issuer.name = "Taller Ruiz, S.L.";
  issuer.nif = "B12345674";
  nubelia::SystemInfo system;
  for (auto _ : state) {
    const auto [invoices, errors] = nubelia::imports::CsvService::parse_invoices_csv(csv);
    if (invoices.size() != kInvoices) {
      state.SkipWithError("the file did not give 1,000 invoices");
      return;
    }
    const nubelia::BatchResult result =
        nubelia::bench::run_beside_gui([&] { return service.batch_create_invoices(invoices, system, issuer); });
    if (result.issued != kInvoices) {
      state.SkipWithError(("only " + std::to_string(result.issued) + " invoices were issued").c_str());
      return;
    }
  }
  state.counters["invoices/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kInvoices, benchmark::Counter::kIsRate);
}

// One run: the first invoice also starts the web view, as the first batch of a session does.
BENCHMARK(BM_BatchOf1000InvoicesFromCsv)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
