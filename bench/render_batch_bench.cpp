// A batch of 1,000 invoices issued end to end from a CSV file in local-compliance mode:
// the file read and grouped, then each invoice chained, its signed local record written,
// its PDF printed by the web view and signed. Beside it, in turns with it (a change in the
// machine's load falls on both alike), its anchor: the same invoices chained one after
// another without documents on a store of their own (the part that must stay in file
// order), plus a sample of their prints one after another, scaled to the batch and divided
// among the renderer's pages (the part that can run side by side). Reports the medians of
// NUBELIA_BENCH_ROUNDS rounds (at least 5), their ratio, the aim of 20 s for the batch and
// the one-minute load before and after.
#include <benchmark/benchmark.h>

#include "bench_interleaved.h"
#include "bench_local_mode.h"
#include "bench_web_renderer.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/imports/import_layouts.h"
#include "services/imports/invoice_rows.h"
#include "services/invoicing/invoice_batch.h"
#include "services/invoicing/invoice_issuing.h"

namespace fs = std::filesystem;

namespace {

constexpr int kInvoices = 1000;

// One row per invoice, two lines' worth of amounts in each, every reference its own invoice.
std::string write_batch_file(const fs::path& dir) {
  const fs::path path = dir / "batch.csv";
  std::ofstream out(path, std::ios::binary);
  const auto& headers = nubelia::imports::ImportLayouts::kInvoicesHeadersEs;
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

// Prints of the anchor: enough to time one print well, fewer than the batch's.
constexpr int kAnchorPrints = 40;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An invoice of the batch file's rows, numbered in its series.
nubelia::Invoice row_invoice(const nubelia::Issuer& issuer, int i) {
  nubelia::InvoiceFields f;
  f.invoice_type = "F1";
  f.invoice_series = "F1-2025";
  char number[16];
  std::snprintf(number, sizeof number, "%06d", i + 1);
  f.invoice_number = number;
  f.issue_date = nubelia::DateTime(nubelia::LocalDateTime{date::local_days{date::year{2025} / 3 / 5}});
  f.issuer = issuer;
  f.recipient = nubelia::Recipient{};
  f.recipient->name = "Cliente " + std::to_string(i);
  f.recipient->nif = "12345678Z";
  f.recipient->address = "Calle Mayor 1";
  f.items = {{"Servicio mensual", 2, 150.0, 21.0}};
  f.description = "Import: REF" + std::to_string(i);
  return nubelia::Invoice(f);
}

struct Anchor {
  double chain = 0;   // the chain steps, one after another
  double prints = 0;  // the prints, divided among the pages
};

// Every invoice chained with its record on the service's store, then a sample of them
// printed one after another on one page; each round's anchor goes on the same store.
Anchor time_anchor(nubelia::InvoiceIssuing& service, const nubelia::bench::LocalModeFolder& folder,
                   const nubelia::Issuer& issuer, const nubelia::SystemInfo& system, int round) {
  std::vector<nubelia::Invoice> chained;
  chained.reserve(kInvoices);
  Anchor anchor;
  const auto chain_start = std::chrono::steady_clock::now();
  for (int i = 0; i < kInvoices; ++i) {
    chained.push_back(row_invoice(issuer, round * kInvoices + i));
    if (!service.create_invoice(chained.back(), system, "es", false, false).ok()) return {};
  }
  anchor.chain = seconds_since(chain_start);
  const auto print_start = std::chrono::steady_clock::now();
  for (int i = 0; i < kAnchorPrints; ++i) {
    const auto pdf = folder.dir() / "anchor" / ("print" + std::to_string(i) + ".pdf");
    service.document_service->generate_invoice_pdf(chained[static_cast<size_t>(i)], pdf.string(), "es");
  }
  const double per_print = seconds_since(print_start) / kAnchorPrints;
  anchor.prints = per_print * kInvoices / std::max(1, service.document_service->renderer_pages());
  return anchor;
}

void BM_BatchOf1000InvoicesFromCsv(benchmark::State& state) {
  const auto renderer = nubelia::bench::ensure_renderer();
  nubelia::bench::LocalModeFolder folder("batch");
  if (!folder.ok()) {
    state.SkipWithError("the openssl command could not make a certificate");
    return;
  }
  const auto issuing = folder.issuing("invoices.db", "invoices", renderer);
  nubelia::InvoiceIssuing& service = *issuing;
  const auto anchor_issuing = folder.issuing("anchor.db", "anchor", renderer);
  nubelia::InvoiceIssuing& anchor_service = *anchor_issuing;
  const std::string csv = write_batch_file(folder.dir());
  nubelia::Issuer issuer;
  issuer.name = "Taller Ruiz, S.L.";
  issuer.nif = "B12345674";
  nubelia::SystemInfo system;
  std::vector<double> batches, chains, prints, anchors;
  const double load_before = nubelia::bench::load_average();
  for (auto _ : state) {
    // The first batch also starts the web view, as the first batch of a session does, and
    // the anchor's prints then find it warm; each later batch numbers on after the last.
    for (int round = 0; round < nubelia::bench::interleaved_rounds(); ++round) {
      const auto start = std::chrono::steady_clock::now();
      const auto [invoices, errors] = nubelia::imports::BatchInvoiceRows::parse_invoices_csv(csv);
      if (invoices.size() != kInvoices) {
        state.SkipWithError("the file did not give 1,000 invoices");
        return;
      }
      nubelia::InvoiceBatchRequest request;
      request.rows = nubelia::read_batch_rows(invoices);
      const nubelia::BatchResult result =
          nubelia::bench::run_beside_gui([&] { return nubelia::InvoiceBatch(service).issue(request, system, issuer); });
      if (result.issued != kInvoices) {
        state.SkipWithError(("only " + std::to_string(result.issued) + " invoices were issued").c_str());
        return;
      }
      batches.push_back(seconds_since(start));
      const Anchor anchor =
          nubelia::bench::run_beside_gui([&] { return time_anchor(anchor_service, folder, issuer, system, round); });
      if (anchor.chain <= 0) {
        state.SkipWithError("the anchor's invoices were not issued");
        return;
      }
      chains.push_back(anchor.chain);
      prints.push_back(anchor.prints);
      anchors.push_back(anchor.chain + anchor.prints);
    }
    state.SetIterationTime(nubelia::bench::median_of(batches));
  }
  const double batch = nubelia::bench::median_of(batches), anchor = nubelia::bench::median_of(anchors);
  state.counters["batch_s"] = batch;
  state.counters["invoices/s"] = kInvoices / batch;
  state.counters["anchor_s"] = anchor;
  state.counters["chain_s"] = nubelia::bench::median_of(chains);
  state.counters["prints_per_page_s"] = nubelia::bench::median_of(prints);
  state.counters["x_anchor"] = batch / anchor;
  state.counters["aim_s"] = 20;
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = nubelia::bench::load_average();
}

// One iteration of the rounds.
BENCHMARK(BM_BatchOf1000InvoicesFromCsv)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
