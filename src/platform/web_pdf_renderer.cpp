#include "platform/web_pdf_renderer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QMarginsF>
#include <QMetaObject>
#include <QMutex>
#include <QPageLayout>
#include <QPageSize>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>

#include "services/documents/page_margins.h"
#include "utils/errors.h"
#include "utils/logging.h"

namespace nubelia::platform {

namespace {
// setHtml goes through a data: URL, which Chromium caps at 2 MB; bigger documents (long
// registers) are spooled to a private file and loaded from there.
constexpr qsizetype kInlineLimit = 1'500'000;
// A waiting caller gives up after this long, so a GUI thread that stopped serving the
// queue cannot hang a background thread for ever.
constexpr auto kWaitLimit = std::chrono::seconds(120);
// One document that never finishes loading must not block the queue behind it.
constexpr int kJobLimitMs = 60'000;
}  // namespace

// Documents are self-contained: every request other than the document itself and data:
// URIs (inline images) is refused, so nothing is fetched from the network or the disk.
class DocumentOnlyInterceptor : public QWebEngineUrlRequestInterceptor {
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  // The spooled documents being printed, one per page at most.
  void allow(const QUrl& url) {
    QMutexLocker lock(&mutex_);
    documents_.insert(url);
  }
  void forget(const QUrl& url) {
    QMutexLocker lock(&mutex_);
    documents_.remove(url);
  }
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const QUrl url = info.requestUrl();
    if (url.scheme() == QLatin1String("data")) return;
    {
      QMutexLocker lock(&mutex_);
      if (documents_.contains(url)) return;
    }
    info.block(true);
  }

 private:
  QMutex mutex_;
  QSet<QUrl> documents_;
};

struct WebPdfRenderer::Job {
  QString html;
  // The margins of the document's @page rule: the print settings' margins win over CSS's
  // in the web view, so they are handed over as those settings.
  std::optional<PageMargins> margins;
  quint64 id = 0;
  std::promise<void> done;
  std::atomic<bool> abandoned{false};
  QEventLoop* loop = nullptr;  // set when the GUI thread itself waits
  bool finished = false;       // GUI thread only
  QByteArray pdf;
  int err = 0;
  QString message;
  QString spool_file;
};

namespace {
// Chromium lowers the priority of a renderer whose pages are all hidden, and every page of
// this renderer is: on a busy machine its prints then wait behind everything else. The
// flag keeps them at the application's priority. Read when the web engine starts, which is
// at the first profile, so it is set before the renderer's own.
void keep_hidden_renderers_at_full_priority() {
  static constexpr char kFlag[] = "--disable-renderer-backgrounding";
  const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (flags.contains(kFlag)) return;
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.isEmpty() ? QByteArray(kFlag) : flags + ' ' + kFlag);
}
}  // namespace

WebPdfRenderer::WebPdfRenderer(QObject* parent) : QObject(parent) {
  keep_hidden_renderers_at_full_priority();
  // No storage name: an off-the-record profile, so nothing is cached on disk.
  profile_ = new QWebEngineProfile(this);
  interceptor_ = new DocumentOnlyInterceptor(this);
  profile_->setUrlRequestInterceptor(interceptor_);
  slots_.reserve(static_cast<std::size_t>(max_pages()));
  open_page(0);  // the first page is ready before the first document
}

WebPdfRenderer::~WebPdfRenderer() {
  auto fail = [](const std::shared_ptr<Job>& job) {
    if (!job || job->finished) return;
    job->finished = true;
    job->err = 1;
    job->message = QStringLiteral("the PDF renderer was closed");
    job->done.set_value();
    if (job->loop) job->loop->quit();
  };
  for (auto& slot : slots_) fail(slot.current);
  for (auto& job : queue_) fail(job);
  queue_.clear();
  for (auto& slot : slots_) {
    slot.current.reset();
    delete slot.page;  // before its profile
    slot.page = nullptr;
  }
}

int WebPdfRenderer::max_pages() { return std::clamp(QThread::idealThreadCount(), 1, 8); }

QWebEnginePage* WebPdfRenderer::open_page(std::size_t slot) {
  if (slot >= slots_.size()) slots_.resize(slot + 1);
  auto* page = new QWebEnginePage(profile_, this);
  auto* s = page->settings();
  s->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  s->setAttribute(QWebEngineSettings::AutoLoadImages, true);
  // A page with no view counts as hidden, and Chromium throttles hidden pages' work.
  page->setVisible(true);
  connect(page, &QWebEnginePage::loadFinished, this, [this, slot](bool ok) { on_load_finished(slot, ok); });
  slots_[slot].page = page;
  return page;
}

PdfRenderStatus WebPdfRenderer::render(const std::string& html, std::ostream& dest, const std::string& encoding) {
  if (closed_) throw UserError("The PDF renderer is not available");
  PdfRenderStatus status;
  if (encoding != "utf-8" && encoding != "UTF-8") {
    status.err = 1;
    status.message = "unsupported text encoding " + encoding;
    return status;
  }
  auto job = std::make_shared<Job>();
  job->html = QString::fromUtf8(html.data(), static_cast<qsizetype>(html.size()));
  job->margins = css_page_margins(html);
  auto done = job->done.get_future();

  if (QThread::currentThread() == thread()) {
    QEventLoop loop;
    job->loop = &loop;
    enqueue(job);
    if (!job->finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
    job->loop = nullptr;
  } else {
    QPointer<WebPdfRenderer> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, job] {
          if (self) self->enqueue(job);
        },
        Qt::QueuedConnection);
    if (done.wait_for(kWaitLimit) != std::future_status::ready) {
      job->abandoned = true;
      status.err = 1;
      status.message = "the PDF renderer did not answer";
      return status;
    }
  }

  if (job->err == 0) {
    dest.write(job->pdf.constData(), job->pdf.size());
    dest.flush();
    if (!dest) {
      status.err = 1;
      status.message = "cannot write the PDF data";
    }
  } else {
    status.err = job->err;
    status.message = job->message.toStdString();
  }
  return status;
}

void WebPdfRenderer::enqueue(std::shared_ptr<Job> job) {
  job->id = ++serial_;
  queue_.push_back(std::move(job));
  start_next();
}

void WebPdfRenderer::start_next() {
  while (!queue_.empty()) {
    // An idle page, or a new one while the pool has room; otherwise the job waits.
    std::size_t slot = 0;
    while (slot < slots_.size() && slots_[slot].current) ++slot;
    if (slot == slots_.size()) {
      if (static_cast<int>(slots_.size()) >= max_pages()) return;
      open_page(slot);
    }
    auto job = queue_.front();
    queue_.pop_front();
    if (job->abandoned) {
      finish(job, {}, 1, QStringLiteral("abandoned"));
      continue;
    }
    start_on(slot, std::move(job));
  }
}

void WebPdfRenderer::start_on(std::size_t slot, std::shared_ptr<Job> job) {
  slots_[slot].current = job;
  QPointer<WebPdfRenderer> self(this);
  const quint64 id = job->id;
  QTimer::singleShot(kJobLimitMs, this, [self, slot, id] {
    if (!self) return;
    auto current = self->slots_[slot].current;
    if (!current || current->id != id) return;
    self->slots_[slot].page->triggerAction(QWebEnginePage::Stop);
    self->finish(current, {}, 1, QStringLiteral("the document took too long to lay out"));
  });
  QWebEnginePage* page = slots_[slot].page;
  if (job->html.size() < kInlineLimit) {
    page->setHtml(job->html);
    return;
  }
  if (!spool_) spool_ = std::make_unique<QTemporaryDir>();
  job->spool_file = spool_->filePath(QStringLiteral("document-%1.html").arg(job->id));
  QFile f(job->spool_file);
  if (!spool_->isValid() || !f.open(QIODevice::WriteOnly) || f.write(job->html.toUtf8()) < 0) {
    finish(job, {}, 1, QStringLiteral("cannot spool a large document"));
    return;
  }
  f.close();
  const QUrl url = QUrl::fromLocalFile(job->spool_file);
  interceptor_->allow(url);
  page->load(url);
}

void WebPdfRenderer::on_load_finished(std::size_t slot, bool ok) {
  auto job = slots_[slot].current;
  if (!job) return;
  if (!ok) {
    finish(job, {}, 1, QStringLiteral("the document could not be laid out"));
    return;
  }
  // Chromium takes the page size from CSS @page when the document gives one, but its margins
  // from this layout, whatever the CSS says: so the layout carries the document's own
  // margins, and a printer's unprintable border never cuts what a layout keeps inside them.
  // The A4 page applies to documents without an @page size.
  const PageMargins m = job->margins.value_or(PageMargins{});
  const QPageLayout layout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                           QMarginsF(m.left_mm, m.top_mm, m.right_mm, m.bottom_mm), QPageLayout::Millimeter);
  QPointer<WebPdfRenderer> self(this);
  const quint64 id = job->id;
  slots_[slot].page->printToPdf(
      [self, slot, id](const QByteArray& pdf) {
        if (!self) return;
        auto current = self->slots_[slot].current;
        if (!current || current->id != id) return;
        if (pdf.isEmpty())
          self->finish(current, {}, 1, QStringLiteral("printing to PDF failed"));
        else
          self->finish(current, pdf, 0, {});
      },
      layout);
}

void WebPdfRenderer::finish(std::shared_ptr<Job> job, QByteArray pdf, int err, const QString& message) {
  if (job->finished) return;
  if (!job->spool_file.isEmpty()) {
    interceptor_->forget(QUrl::fromLocalFile(job->spool_file));
    QFile::remove(job->spool_file);
  }
  job->pdf = std::move(pdf);
  job->err = err;
  job->message = message;
  job->finished = true;
  if (err) get_logger("platform.web_pdf_renderer")->warn("PDF rendering failed: {}", message.toStdString());
  job->done.set_value();
  if (job->loop) job->loop->quit();
  for (auto& slot : slots_) {
    if (slot.current != job) continue;
    slot.current.reset();
    // Next job from the event loop, not from inside Chromium's callback.
    QTimer::singleShot(0, this, [this] { start_next(); });
  }
}

std::shared_ptr<WebPdfRenderer> process_pdf_renderer() {
  static const std::shared_ptr<WebPdfRenderer> renderer(new WebPdfRenderer(), [](WebPdfRenderer*) {});
  return renderer;
}

}  // namespace nubelia::platform
