// Invoices issued end to end in local-compliance mode, once warm: chain append, signed
// local record, PDF through the web view, PAdES signature, stored paths. Reports invoices
// per second and the median time of one invoice.
#include <benchmark/benchmark.h>

#include "bench_local_mode.h"
#include "bench_web_renderer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "config/data_folders.h"
#include "config/secure_config.h"
#include "platform/web_pdf_renderer.h"
#include "services/documents/pdf_renderer.h"
#include "services/invoicing/invoice_service.h"

namespace fs = std::filesystem;

namespace {

nubelia::Invoice bench_invoice(int n) {
  nubelia::InvoiceFields f;
  f.invoice_series = "BENCH";
  f.invoice_number = std::to_string(n);
  f.issuer = nubelia::Issuer{};
  f.issuer->name = "Taller Ruiz, S.L.";
  f.issuer->nif = "B12345674";
  f.recipient = nubelia::Recipient{};
  f.recipient->name = "Cliente Ejemplo, S.L.";
  f.recipient->nif = "B87654321";
  for (int i = 1; i <= 8; ++i) f.items.push_back({"Servicio " + std::to_string(i), 1, 100.0, 21.0});
  return nubelia::Invoice(f);
}

void BM_IssueLocalComplianceInvoice(benchmark::State& state) {
  nubelia::bench::ensure_renderer();
  nubelia::bench::LocalModeFolder folder("issuing");
  if (!folder.ok()) {
    state.SkipWithError("the openssl command could not make a certificate");
    return;
  }
  const fs::path& dir = folder.dir();
  nubelia::InvoiceService service(
      nubelia::InvoiceStores::of(std::make_shared<nubelia::StorageService>((dir / "invoices.db").string())),
      (dir / "invoices").string());
  nubelia::SystemInfo system;
  int n = 0;
  nubelia::Invoice warm = bench_invoice(++n);
  service.create_invoice(warm, system);  // first load starts Chromium

  std::vector<double> times;
  for (auto _ : state) {
    nubelia::Invoice invoice = bench_invoice(++n);
    const auto start = std::chrono::steady_clock::now();
    const nubelia::IssueResult r = service.create_invoice(invoice, system);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r.success) state.SkipWithError(r.message.c_str());
  }
  std::sort(times.begin(), times.end());
  state.counters["invoices/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (!times.empty()) state.counters["median_ms"] = times[times.size() / 2];
}

BENCHMARK(BM_IssueLocalComplianceInvoice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace
