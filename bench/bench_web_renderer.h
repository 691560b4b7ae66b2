#pragma once
// The web-view PDF renderer for the benchmark programs: one QApplication and one renderer
// for the process, registered with the document services on first use.
#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <future>
#include <utility>

#include "platform/web_pdf_renderer.h"
#include "services/documents/pdf_renderer.h"

namespace nubelia::bench {

// The benches' one web renderer, made with the QApplication at the first call.
inline std::shared_ptr<nubelia::PdfRenderer> ensure_renderer() {
  static int argc = 1;
  static char name[] = "nubelia_bench";
  static char* argv[] = {name, nullptr};
  static const std::shared_ptr<nubelia::PdfRenderer> renderer = [] {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    new QApplication(argc, argv);
    return std::shared_ptr<nubelia::PdfRenderer>(new nubelia::platform::WebPdfRenderer(), [](nubelia::PdfRenderer*) {});
  }();
  return renderer;
}

// Runs `work` on a thread of its own while this (the GUI) thread serves the web view, as a
// page's call runs on a bridge worker in the application; the loop sleeps until an event
// comes, so the waiting costs the GUI thread nothing.
template <typename Work>
auto run_beside_gui(Work&& work) {
  QEventLoop loop;
  auto result = std::async(std::launch::async, [&] {
    struct QuitAtEnd {
      QEventLoop& loop;
      ~QuitAtEnd() { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); }
    } quit{loop};
    return std::forward<Work>(work)();
  });
  loop.exec();
  return result.get();
}

}  // namespace nubelia::bench
