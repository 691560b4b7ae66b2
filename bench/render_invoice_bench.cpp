// Invoice PDFs per second through the document service once the renderer is warm: a
// one-page and a five-page invoice in the default layout, with QR code.
#include <benchmark/benchmark.h>

#include "bench_web_renderer.h"

#include <filesystem>

#include <date/date.h>

#include "platform/web_pdf_renderer.h"
#include "services/documents/document_service.h"
#include "services/documents/pdf_renderer.h"

namespace {

// Times invoice PDFs made by the document service, from invoice data to the finished file. One
// fixed invoice is built before the timed loop, so building it costs nothing in the figures. A
// first untimed call warms the shared renderer, and each later call writes to the same temporary
// path.
nubelia::Invoice bench_invoice(int lines) {
  using namespace date;
  nubelia::InvoiceFields f;
  f.invoice_series = "F2026";
  f.invoice_number = "0001";
  f.issue_date = nubelia::DateTime(local_days{2026_y / 1 / 15} + std::chrono::hours(10));
  f.issuer = nubelia::Issuer{};
  f.issuer->name = "Taller Ruiz, S.L.";
  f.issuer->nif = "B12345674";
  f.issuer->address = "Calle Mayor 1, 28001 Madrid";
  f.recipient = nubelia::Recipient{};
  f.recipient->name = "Cliente Ejemplo, S.L.";
  f.recipient->nif = "B87654321";
  f.recipient->address = "Avda. Sol 2, 41001 Sevilla";
  for (int i = 1; i <= lines; ++i)
    f.items.push_back({"Servicio de consultoría, línea " + std::to_string(i), 1, 100.0, i % 3 ? 21.0 : 10.0});
  return nubelia::Invoice(f);
}

void render_invoices(benchmark::State& state, int lines) {
  const nubelia::DocumentService service(std::make_shared<nubelia::QrService>(), nubelia::bench::ensure_renderer());
  const auto invoice = bench_invoice(lines);
  const auto out = (std::filesystem::temp_directory_path() / "nubelia_invoice_bench.pdf").string();
  service.generate_invoice_pdf(invoice, out, "es", "default");  // warm-up: first load starts Chromium
  for (auto _ : state) service.generate_invoice_pdf(invoice, out, "es", "default");
  // kIsRate divides the count by the elapsed time, which is wall-clock time under UseRealTime: 50
  // iterations in 10 s show as 5.
  state.counters["PDFs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (!getenv("KEEP_BENCH_PDF")) {
    std::filesystem::remove(out);
    // The service's HTML copy has its own path derived from the PDF's, so it is removed
    // separately; remove does not throw if the file is absent.
    std::filesystem::remove(nubelia::DocumentService::html_copy_path(out));
  }
}

void BM_OnePageInvoiceDocument(benchmark::State& state) { render_invoices(state, 12); }
void BM_FivePageInvoiceDocument(benchmark::State& state) { render_invoices(state, 160); }

BENCHMARK(BM_OnePageInvoiceDocument)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FivePageInvoiceDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
