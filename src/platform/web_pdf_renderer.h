#pragma once
// The HTML to PDF renderer of the desktop build: hidden Qt WebEngine pages that lay out
// documents and print them with Chromium's PDF backend (CSS @page sizes honoured). A small
// pool of pages, sized to the cores and opened as the work needs them, prints several
// documents at once.
#include <QObject>
#include <QPointer>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "services/documents/pdf_renderer.h"

class QWebEngineProfile;
class QWebEnginePage;
class QTemporaryDir;

namespace nubelia::platform {

class DocumentOnlyInterceptor;

class WebPdfRenderer : public QObject, public PdfRenderer {
  Q_OBJECT
 public:
  // Create on the GUI thread, after the QApplication. The page stays on that thread; calls
  // from other threads are queued to it and wait for their result. The shell builds one and
  // hands it to the bridge object it builds, which hands it to the services that print.
  explicit WebPdfRenderer(QObject* parent = nullptr);
  ~WebPdfRenderer() override;

  PdfRenderStatus render(const std::string& html, std::ostream& dest, const std::string& encoding) override;
  // Once the GUI loop has ended the page no longer answers: every later conversion is
  // refused at once (UserError) instead of waiting for it.
  void close() { closed_ = true; }

  // How many pages the pool may open: the cores, at most eight. Each page is a Chromium
  // renderer of its own (some 15 to 30 MB of private memory); eight lets a window's
  // overlapping issues print side by side instead of queueing behind each other's prints.
  static int max_pages();
  int pages() const override { return max_pages(); }
  // Pages opened so far (GUI thread).
  int open_pages() const { return static_cast<int>(slots_.size()); }

  struct Job;

 private:
  // One hidden page and the job it prints.
  struct Slot {
    QWebEnginePage* page = nullptr;
    std::shared_ptr<Job> current;
  };
  QWebEnginePage* open_page(std::size_t slot);
  void enqueue(std::shared_ptr<Job> job);
  void start_next();
  void start_on(std::size_t slot, std::shared_ptr<Job> job);
  void on_load_finished(std::size_t slot, bool ok);
  void finish(std::shared_ptr<Job> job, QByteArray pdf, int err, const QString& message);

  QWebEngineProfile* profile_ = nullptr;
  std::vector<Slot> slots_;
  DocumentOnlyInterceptor* interceptor_ = nullptr;
  std::unique_ptr<QTemporaryDir> spool_;
  std::deque<std::shared_ptr<Job>> queue_;
  quint64 serial_ = 0;
  std::atomic<bool> closed_{false};
};

// The renderer of the process, created on the GUI thread (after the QApplication) at the
// first call. It is never destroyed: a page call may still hold it while the process ends.
std::shared_ptr<WebPdfRenderer> process_pdf_renderer();

}  // namespace nubelia::platform
