#include "platform/web_pdf_renderer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QMarginsF>
#include <QMetaObject>
#include <QMutex>
#include <QPageLayout>
#include <QPageSize>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>

#include <chrono>
#include <future>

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
  void set_document(const QUrl& url) {
    QMutexLocker lock(&mutex_);
    document_ = url;
  }
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const QUrl url = info.requestUrl();
    if (url.scheme() == QLatin1String("data")) return;
    {
      QMutexLocker lock(&mutex_);
      if (!document_.isEmpty() && url == document_) return;
    }
    info.block(true);
  }

 private:
  QMutex mutex_;
  QUrl document_;
};

struct WebPdfRenderer::Job {
  QString html;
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

WebPdfRenderer::WebPdfRenderer(QObject* parent) : QObject(parent) {
  // No storage name: an off-the-record profile, so nothing is cached on disk.
  profile_ = new QWebEngineProfile(this);
  interceptor_ = new DocumentOnlyInterceptor(this);
  profile_->setUrlRequestInterceptor(interceptor_);
  page_ = new QWebEnginePage(profile_, this);
  auto* s = page_->settings();
  s->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  s->setAttribute(QWebEngineSettings::AutoLoadImages, true);
  connect(page_, &QWebEnginePage::loadFinished, this, &WebPdfRenderer::on_load_finished);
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
  fail(current_);
  for (auto& job : queue_) fail(job);
  queue_.clear();
  current_.reset();
  delete page_;  // before its profile
  page_ = nullptr;
}

PdfRenderStatus WebPdfRenderer::render(const std::string& html, std::ostream& dest, const std::string& encoding) {
  PdfRenderStatus status;
  if (encoding != "utf-8" && encoding != "UTF-8") {
    status.err = 1;
    status.message = "unsupported text encoding " + encoding;
    return status;
  }
  auto job = std::make_shared<Job>();
  job->html = QString::fromUtf8(html.data(), static_cast<qsizetype>(html.size()));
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
  if (!current_) start_next();
}

void WebPdfRenderer::start_next() {
  while (!current_ && !queue_.empty()) {
    auto job = queue_.front();
    queue_.pop_front();
    if (job->abandoned) {
      finish(job, {}, 1, QStringLiteral("abandoned"));
      continue;
    }
    current_ = job;
    QPointer<WebPdfRenderer> self(this);
    const quint64 id = job->id;
    QTimer::singleShot(kJobLimitMs, this, [self, id] {
      if (!self || !self->current_ || self->current_->id != id) return;
      self->page_->triggerAction(QWebEnginePage::Stop);
      self->finish(self->current_, {}, 1, QStringLiteral("the document took too long to lay out"));
    });
    if (job->html.size() < kInlineLimit) {
      interceptor_->set_document(QUrl());
      page_->setHtml(job->html);
    } else {
      if (!spool_) spool_ = std::make_unique<QTemporaryDir>();
      job->spool_file = spool_->filePath(QStringLiteral("document-%1.html").arg(job->id));
      QFile f(job->spool_file);
      if (!spool_->isValid() || !f.open(QIODevice::WriteOnly) || f.write(job->html.toUtf8()) < 0) {
        current_.reset();
        finish(job, {}, 1, QStringLiteral("cannot spool a large document"));
        continue;
      }
      f.close();
      const QUrl url = QUrl::fromLocalFile(job->spool_file);
      interceptor_->set_document(url);
      page_->load(url);
    }
  }
}

void WebPdfRenderer::on_load_finished(bool ok) {
  auto job = current_;
  if (!job) return;
  if (!ok) {
    finish(job, {}, 1, QStringLiteral("the document could not be laid out"));
    return;
  }
  // Chromium takes the page size and margins from CSS @page when the document gives
  // them; this layout applies to documents that have none.
  const QPageLayout layout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0));
  QPointer<WebPdfRenderer> self(this);
  const quint64 id = job->id;
  page_->printToPdf(
      [self, id](const QByteArray& pdf) {
        if (!self || !self->current_ || self->current_->id != id) return;
        auto current = self->current_;
        if (pdf.isEmpty())
          self->finish(current, {}, 1, QStringLiteral("printing to PDF failed"));
        else
          self->finish(current, pdf, 0, {});
      },
      layout);
}

void WebPdfRenderer::finish(std::shared_ptr<Job> job, QByteArray pdf, int err, const QString& message) {
  if (job->finished) return;
  if (!job->spool_file.isEmpty()) QFile::remove(job->spool_file);
  job->pdf = std::move(pdf);
  job->err = err;
  job->message = message;
  job->finished = true;
  if (err) get_logger("platform.web_pdf_renderer")->warn("PDF rendering failed: {}", message.toStdString());
  job->done.set_value();
  if (job->loop) job->loop->quit();
  if (current_ == job) {
    current_.reset();
    // Next job from the event loop, not from inside Chromium's callback.
    QTimer::singleShot(0, this, [this] { start_next(); });
  }
}

WebPdfRenderer& install_pdf_renderer() {
  static WebPdfRenderer* renderer = new WebPdfRenderer();
  set_pdf_renderer(std::shared_ptr<PdfRenderer>(renderer, [](PdfRenderer*) {}));
  return *renderer;
}

}  // namespace nubelia::platform
