// Invoices issued by a page through the real web view, in local-compliance mode with a
// signing certificate: a small page calls window.nubelia.api.create_invoice through the
// injected bridge, the application's bridge object answers (checks, chain, signed XML, PDF
// printed on the renderer's pages and signed, the page's event). Run with
// QT_QPA_PLATFORM=offscreen (and QTWEBENGINE_DISABLE_SANDBOX=1 as root).
//
// BM_PageIssues/sequential: eight invoices, each call waiting for the one before.
// BM_PageIssues/overlapping: eight invoices called at once.
// BM_ServiceRoadAnchor: the same eight calls one after another into the bridge object from
// a thread of this process, without the web view: the road the page's call takes once
// it has crossed the bridge.
// Each reports "per_invoice" (ms); the timed figure is the whole group of eight.
// BM_OverlapBesideSequential: overlapping and sequential groups in turns (robust to the
// machine's load, bench_interleaved.h), their median per invoice and the speed-up of
// overlapping (aim: at least 3x), with the load before and after.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "api/app_api.h"
#include "api/event_emitter.h"
#include "bench_interleaved.h"
#include "bench_local_mode.h"
#include "bench_web_renderer.h"
#include "platform/gui.h"
#include "platform/web_pdf_renderer.h"
#include "platform/web_window.h"
#include "utils/json.h"
#include "utils/page_address.h"

// Qt's `emit` keyword would hide EventEmitter::emit.
#undef emit

namespace fs = std::filesystem;

namespace {

constexpr int kGroup = 8;

// window.issue(forms, overlap) starts the calls; window.done holds their time and answers.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>page issuing bench</title></head><body><script>
window.pyEvents = { emit: function () {} };
window.done = null;
window.issue = function (forms, overlap) {
  window.done = null;
  var api = window.nubelia.api, t0 = performance.now();
  var finish = function (answers) {
    window.done = { ms: performance.now() - t0, ok: answers.every(function (a) { return a && a.ok === true; }),
                    first: answers[0] };
  };
  var fail = function (e) { window.done = { ms: 0, ok: false, first: String(e) }; };
  if (overlap) {
    Promise.all(forms.map(function (f) { return api.create_invoice(f); })).then(finish, fail);
  } else {
    (async function () {
      var out = [];
      for (var i = 0; i < forms.length; i++) out.push(await api.create_invoice(forms[i]));
      return out;
    })().then(finish, fail);
  }
};
</script></body></html>)HTML";

nubelia::Json invoice_form(int number) {
  return nubelia::Json{
      {"invoice_type", "F1"},
      {"invoice_series", "F1-2025"},
      {"invoice_number", std::to_string(number)},
      {"invoice_date", "07/03/2025"},
      {"issuer", {{"name", "Taller Ruiz S.L."}, {"nif", "B12345674"}, {"address", "Calle Mayor 1"}}},
      {"recipient", {{"name", "Cliente Uno"}, {"nif", "12345678Z"}}},
      {"items", nubelia::Json::array(
                    {{{"description", "Consultoría"}, {"quantity", "2"}, {"unit_price", "100,00"}, {"vat_rate", 21}},
                     {{"description", "Material"}, {"quantity", 1}, {"unit_price", 10}, {"vat_rate", 10}}})},
      {"payment_type", "01"},
  };
}

// The evaluated expression as JSON text once it is not null; the GUI loop sleeps between
// the tries.
nubelia::Json page_value(QWebEnginePage* page, const std::string& expression) {
  for (;;) {
    QEventLoop loop;
    QString text;
    page->runJavaScript(QString::fromStdString(expression), [&](const QVariant& v) {
      text = v.toString();
      loop.quit();
    });
    loop.exec();
    if (!text.isEmpty() && text != "null") return nubelia::Json::parse(text.toStdString());
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
}

// One application bridge object and its window on the bench page, over a local-compliance
// data folder with a certificate; made once for the process.
class PageRig {
 public:
  PageRig() : folder_("page_issuing") {
    auto& gui = nubelia::platform::Gui::instance();
    const fs::path page = folder_.dir() / "bench_page.html";
    std::ofstream(page) << kPage;
    bridge_ =
        std::make_shared<nubelia::api::AppApi>(nubelia::platform::process_pdf_renderer(),
                                               nubelia::api::OutsidePeers::loopback(), nubelia::DataFolders::resolve());
    nubelia::platform::WindowOptions options;
    options.title = "bench";
    options.url = nubelia::path_to_file_url(page.string());
    options.width = 800;
    options.height = 600;
    window_ = gui.create_window(options, bridge_);
    bridge_->set_window_host(std::shared_ptr<nubelia::api::WindowHost>(&gui, [](nubelia::api::WindowHost*) {}));
    bridge_->bind_emitter(
        std::make_shared<nubelia::api::EventEmitter>(std::make_shared<nubelia::platform::WebPageWindow>(window_)));
    page_value(window_->view()->page(), "(window.nubelia && window.issue) ? true : null");
  }

  // The bridge object stops its threads first, so nothing writes into the data folder while
  // it is removed.
  ~PageRig() {
    if (bridge_) bridge_->shutdown();
  }
  PageRig(const PageRig&) = delete;
  PageRig& operator=(const PageRig&) = delete;

  bool ok() const { return folder_.ok(); }

  nubelia::Json next_forms() {
    nubelia::Json forms = nubelia::Json::array();
    for (int i = 0; i < kGroup; ++i) forms.push_back(invoice_form(++number_));
    return forms;
  }

  // Milliseconds for the group as the page timed it; negative when a call was refused.
  double issue_through_page(bool overlap, std::string* failure) {
    QWebEnginePage* page = window_->view()->page();
    page->runJavaScript(
        QString::fromStdString("window.issue(" + next_forms().dump() + ", " + (overlap ? "true" : "false") + ")"));
    const nubelia::Json done = page_value(page, "window.done ? JSON.stringify(window.done) : null");
    if (!done.value("ok", false)) {
      *failure = done.dump();
      return -1;
    }
    return done["ms"].get<double>();
  }

  // Milliseconds for the group called one after another into the bridge object.
  double issue_through_bridge(std::string* failure) {
    const nubelia::Json forms = next_forms();
    auto bridge = bridge_;
    return nubelia::bench::run_beside_gui([bridge, &forms, failure] {
      const auto start = std::chrono::steady_clock::now();
      for (const nubelia::Json& form : forms) {
        const auto outcome = bridge->call("create_invoice", nubelia::Json::array({form}));
        if (!outcome.resolved || !outcome.result.value("ok", false)) {
          *failure = outcome.result.dump() + outcome.error;
          return -1.0;
        }
      }
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    });
  }

 private:
  nubelia::bench::LocalModeFolder folder_;
  std::shared_ptr<nubelia::api::AppApi> bridge_;
  nubelia::platform::WebWindow* window_ = nullptr;
  int number_ = 0;
};

// Made on first use and kept to the end of the run, as the application keeps its window;
// main() closes it, so its data folder goes with it.
std::unique_ptr<PageRig>& current_rig() {
  static std::unique_ptr<PageRig> r;
  return r;
}

PageRig& rig() {
  auto& r = current_rig();
  if (!r) r = std::make_unique<PageRig>();
  return *r;
}

// The group's time as the iteration's; "per_invoice" is the mean of one invoice over the run.
struct Groups {
  double sum_ms = 0;
  int count = 0;
};
void report(benchmark::State& state, double total_ms, Groups& groups) {
  state.SetIterationTime(total_ms / 1000.0);
  groups.sum_ms += total_ms;
  ++groups.count;
  state.counters["per_invoice"] = groups.sum_ms / kGroup / groups.count;
}

void BM_PageIssues(benchmark::State& state) {
  auto& r = rig();
  if (!r.ok()) {
    state.SkipWithError("the openssl command could not make a certificate");
    return;
  }
  const bool overlap = state.range(0) != 0;
  std::string warm_failure;
  r.issue_through_page(overlap, &warm_failure);  // warm: the renderer's pages opened
  Groups groups;
  for (auto _ : state) {
    std::string failure;
    const double ms = r.issue_through_page(overlap, &failure);
    if (ms < 0) {
      state.SkipWithError(("a page call was refused: " + failure).c_str());
      return;
    }
    report(state, ms, groups);
  }
}

void BM_ServiceRoadAnchor(benchmark::State& state) {
  auto& r = rig();
  if (!r.ok()) {
    state.SkipWithError("the openssl command could not make a certificate");
    return;
  }
  Groups groups;
  for (auto _ : state) {
    std::string failure;
    const double ms = r.issue_through_bridge(&failure);
    if (ms < 0) {
      state.SkipWithError(("a call was refused: " + failure).c_str());
      return;
    }
    report(state, ms, groups);
  }
}

void BM_OverlapBesideSequential(benchmark::State& state) {
  auto& r = rig();
  if (!r.ok()) {
    state.SkipWithError("the openssl command could not make a certificate");
    return;
  }
  std::string failure;
  r.issue_through_page(true, &failure);  // warm: the renderer's pages opened
  std::vector<double> overlapping, sequential;
  const double load_before = nubelia::bench::load_average();
  for (auto _ : state) {
    for (int i = 0; i < nubelia::bench::interleaved_rounds(); ++i) {
      const double o = r.issue_through_page(true, &failure);
      const double q = r.issue_through_page(false, &failure);
      if (o < 0 || q < 0) {
        state.SkipWithError(("a page call was refused: " + failure).c_str());
        return;
      }
      overlapping.push_back(o / kGroup);
      sequential.push_back(q / kGroup);
    }
  }
  const double o = nubelia::bench::median_of(overlapping), q = nubelia::bench::median_of(sequential);
  state.counters["overlapping_per_invoice_ms"] = o;
  state.counters["sequential_per_invoice_ms"] = q;
  state.counters["speedup"] = o > 0 ? q / o : 0;
  state.counters["speedup_aim"] = 3.0;
  state.counters["load_before"] = load_before;
  state.counters["load_after"] = nubelia::bench::load_average();
}

}  // namespace

BENCHMARK(BM_OverlapBesideSequential)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ServiceRoadAnchor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PageIssues)
    ->ArgName("overlapping")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The rig's bridge object shuts down and its data folder is removed before the process's own teardown.
int main(int argc, char** argv) {
  return nubelia::bench::run_benchmarks_then(argc, argv, [] { current_rig().reset(); });
}
