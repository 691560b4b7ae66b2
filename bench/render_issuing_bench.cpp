// Invoices issued end to end in local-compliance mode, once warm: chain append, signed
// local record, PDF through the web view, PAdES signature, stored paths. Reports invoices
// per second and the median time of one invoice, from one thread and from eight at once,
// beside the anchors measured alone in the same run: one commit of one row, the two RSA-2048
// signatures an issue makes (local record and PDF), one warm print of the same invoice
// layout with its QR code.
#include <benchmark/benchmark.h>

#include "bench_issuing.h"
#include "bench_local_mode.h"
#include "bench_web_renderer.h"

#include <openssl/evp.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "config/data_folders.h"
#include "config/secure_config.h"
#include "platform/web_pdf_renderer.h"
#include "services/documents/document_service.h"
#include "services/documents/pdf_renderer.h"
#include "services/invoicing/invoice_issuing.h"
#include "services/signing/certificate_service.h"

namespace {

nubelia::Invoice bench_invoice(int n) { return nubelia::bench::issuing_invoice("BENCH", n); }

void BM_IssueLocalComplianceInvoice(benchmark::State& state) {
  const auto renderer = nubelia::bench::ensure_renderer();
  nubelia::bench::LocalModeFolder folder("issuing");
  if (!folder.ok()) {
    state.SkipWithError("the openssl command could not make a certificate");
    return;
  }
  const auto issuing = folder.issuing("invoices.db", "invoices", renderer);
  nubelia::InvoiceIssuing& service = *issuing;
  nubelia::SystemInfo system;
  int n = 0;
  nubelia::Invoice warm = bench_invoice(++n);
  // The first load starts Chromium.
  if (const nubelia::IssueResult r = service.create_invoice(warm, system); !r) {
    state.SkipWithError(r.message().c_str());
    return;
  }

  std::vector<double> times;
  for (auto _ : state) {
    nubelia::Invoice invoice = bench_invoice(++n);
    const auto start = std::chrono::steady_clock::now();
    const nubelia::IssueResult r = service.create_invoice(invoice, system);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r) state.SkipWithError(r.message().c_str());
  }
  std::sort(times.begin(), times.end());
  state.counters["invoices/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (!times.empty()) state.counters["median_ms"] = times[times.size() / 2];
}

BENCHMARK(BM_IssueLocalComplianceInvoice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

using nubelia::bench::median_of;

// The same issuing from state.range(0) threads at once, each issuing its share of the
// iterations; the GUI thread serves the renderer meanwhile.
void BM_IssueLocalComplianceInvoiceThreads(benchmark::State& state) {
  const auto renderer = nubelia::bench::ensure_renderer();
  nubelia::bench::LocalModeFolder folder("issuing_threads");
  if (!folder.ok()) {
    state.SkipWithError("the openssl command could not make a certificate");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  const auto issuing = folder.issuing("invoices.db", "invoices", renderer);
  nubelia::InvoiceIssuing& service = *issuing;
  nubelia::SystemInfo system;
  std::atomic<int> n{0};
  nubelia::Invoice warm = bench_invoice(++n);
  if (const nubelia::IssueResult r = service.create_invoice(warm, system); !r) {
    state.SkipWithError(r.message().c_str());
    return;
  }

  constexpr int kEach = 25;
  std::vector<double> times;
  std::mutex mutex;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::atomic<int> running{threads};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int k = 0; k < kEach; ++k) {
          nubelia::Invoice invoice = bench_invoice(++n);
          const auto start = std::chrono::steady_clock::now();
          if (!service.create_invoice(invoice, system).ok()) ++failures;
          const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
          std::lock_guard guard(mutex);
          times.push_back(ms);
        }
        --running;
      });
    }
    while (running > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    for (auto& w : workers) w.join();
  }
  if (failures > 0) state.SkipWithError("an issue failed");
  state.counters["invoices/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * threads * kEach, benchmark::Counter::kIsRate);
  state.counters["median_ms"] = median_of(times);
}

BENCHMARK(BM_IssueLocalComplianceInvoiceThreads)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// Anchor: one commit of one invoice row on the same kind of store.
void BM_AnchorOneCommit(benchmark::State& state) {
  nubelia::bench::LocalModeFolder folder("anchor_commit");
  nubelia::StorageService store((folder.dir() / "invoices.db").string());
  int n = 0;
  for (auto _ : state) {
    auto db = store.database().connect();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement q(db, "INSERT INTO invoices (invoice_series, invoice_number, hash_value) VALUES ('A', ?, ?)");
    q.bind(1, std::to_string(++n));
    q.bind(2, "H" + std::to_string(n));
    q.exec();
    tx.commit();
  }
}

BENCHMARK(BM_AnchorOneCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// Anchor: the two RSA-2048 signatures of SHA-256 digests an issue makes (the local record's
// and the PDF's), with the key already in memory.
void BM_AnchorIssueSignatures(benchmark::State& state) {
  nubelia::bench::LocalModeFolder folder("anchor_signature");
  if (!folder.ok()) {
    state.SkipWithError("the openssl command could not make a certificate");
    return;
  }
  nubelia::CertificateService certificates;
  certificates.load_certificate((folder.dir() / "b.p12").string(), "bench");
  const auto key = certificates.private_key();
  const std::string data(4096, 'x');
  unsigned char signature[512];
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      size_t length = sizeof signature;
      EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
      EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size());
      EVP_MD_CTX_free(ctx);
      benchmark::DoNotOptimize(length);
    }
  }
}

BENCHMARK(BM_AnchorIssueSignatures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// Anchor: one warm print of the same invoice layout with its QR code, nothing else.
void BM_AnchorOnePrint(benchmark::State& state) {
  const auto renderer = nubelia::bench::ensure_renderer();
  nubelia::bench::LocalModeFolder folder("anchor_print");
  nubelia::DocumentService documents(std::make_shared<nubelia::QrService>(true), renderer);
  nubelia::Invoice invoice = bench_invoice(1);
  invoice.generation_timestamp = nubelia::DateTime(nubelia::now_madrid());
  const std::string pdf = (folder.dir() / "anchor.pdf").string();
  documents.generate_invoice_pdf(invoice, pdf);  // warm
  for (auto _ : state) documents.generate_invoice_pdf(invoice, pdf);
}

BENCHMARK(BM_AnchorOnePrint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

}  // namespace
