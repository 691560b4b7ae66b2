#include "platform/desktop_opener.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QThread>
#include <QUrl>

namespace nubelia::platform {
namespace {

// Desktop services belong to the GUI thread; page calls arrive on worker threads.
bool open_on_gui_thread(const QUrl& url) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !url.isValid()) return false;
  if (QThread::currentThread() == app->thread()) return QDesktopServices::openUrl(url);
  bool opened = false;
  QMetaObject::invokeMethod(
      app, [&] { opened = QDesktopServices::openUrl(url); }, Qt::BlockingQueuedConnection);
  return opened;
}

}  // namespace

bool DesktopOpener::open_path(const std::string& path) {
  if (path.empty()) return false;
  // fromLocalFile keeps "#", "%", "?" and blanks as part of the file name.
  return open_on_gui_thread(QUrl::fromLocalFile(QString::fromStdString(path)));
}

bool DesktopOpener::open_url(const std::string& url) {
  if (url.empty()) return false;
  return open_on_gui_thread(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

}  // namespace nubelia::platform
