#pragma once
// The web-view PDF renderer for the benchmark programs: one QApplication and one renderer
// for the process, registered with the document services on first use.
#include <QApplication>

#include "platform/web_pdf_renderer.h"
#include "services/documents/pdf_renderer.h"

namespace nubelia::bench {

inline void ensure_renderer() {
  static int argc = 1;
  static char name[] = "nubelia_bench";
  static char* argv[] = {name, nullptr};
  static bool ready = [] {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    new QApplication(argc, argv);
    static auto* r = new nubelia::platform::WebPdfRenderer();
    nubelia::set_pdf_renderer(std::shared_ptr<nubelia::PdfRenderer>(r, [](nubelia::PdfRenderer*) {}));
    return true;
  }();
  (void)ready;
}

}  // namespace nubelia::bench
