// PDFs per second of the web-view renderer once warm: a one-page and a five-page invoice.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <filesystem>
#include <sstream>

#include "platform/web_pdf_renderer.h"

namespace {

// Times the web-view renderer on its own, turning a synthetic HTML invoice into a PDF again and
// again. Both benchmarks go through one routine that builds the HTML once, prints it once untimed,
// then times repeated prints to the same temporary path. They share one Qt application and one
// renderer, created on first use.
std::string invoice_html(int lines) {
  std::ostringstream html;
  html << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
          "@page { size: A4; margin: 15mm; } body { font-family: Helvetica, Arial, sans-serif;"
          " font-size: 10pt } table { width: 100%; border-collapse: collapse }"
          " td, th { border-bottom: 1px solid #ccc; padding: 4px } .num { text-align: right }"
          "</style></head><body><h1>Factura F2026-0001</h1>"
          "<p>Cliente Ejemplo, S.L. &mdash; B12345678<br>Calle Mayor 1, 28001 Madrid</p>"
          "<table><tr><th>Descripción</th><th>Cantidad</th><th>Precio</th><th>IVA</th>"
          "<th>Total</th></tr>";
  for (int i = 1; i <= lines; ++i)
    html << "<tr><td>Servicio de consultoría, línea " << i << "</td><td class=num>1.00</td>"
         << "<td class=num>100.00 €</td><td class=num>21 %</td><td class=num>121.00 €</td></tr>";
  // Each row is 100.00 plus 21 % IVA, so 12 rows give 12 * 121 = 1452.00.
  html << "</table><p>Total: " << lines * 121 << ".00 €</p></body></html>";
  return html.str();
}

nubelia::platform::WebPdfRenderer& renderer() {
  // QApplication keeps references to argc and argv, so they must live as long as it does.
  static int argc = 1;
  static char name[] = "render_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    // Qt needs this attribute set before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return new QApplication(argc, argv);
  }();
  (void)app;
  static auto* r = new nubelia::platform::WebPdfRenderer();
  return *r;
}

void render_pdfs(benchmark::State& state, int lines) {
  auto& r = renderer();
  const auto html = invoice_html(lines);
  const auto out = (std::filesystem::temp_directory_path() / "nubelia_render_bench.pdf").string();
  nubelia::generate_pdf_from_html(r, html, out);  // warm-up: first load starts Chromium
  for (auto _ : state) nubelia::generate_pdf_from_html(r, html, out);
  state.counters["PDFs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Only the variable's presence counts: even an empty value keeps the PDF.
  if (!getenv("KEEP_BENCH_PDF")) std::filesystem::remove(out);
}

void BM_OnePageInvoice(benchmark::State& state) { render_pdfs(state, 12); }
void BM_FivePageInvoice(benchmark::State& state) { render_pdfs(state, 190); }

// Wall-clock time also covers work done outside this thread, which its CPU time would miss.
BENCHMARK(BM_OnePageInvoice)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FivePageInvoice)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
