#include "platform/gui.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMetaObject>
#include <QStringList>
#include <QThread>

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include "utils/json.h"

namespace nubelia::platform {

bool web_view_component_available(std::string* where) {
  QString path = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
  if (path.isEmpty())
    path = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/QtWebEngineProcess");
  if (where) *where = path.toStdString();
  return QFileInfo(path).isExecutable();
}

void Gui::enable_developer_tools() {
  if (qEnvironmentVariableIsEmpty("QTWEBENGINE_REMOTE_DEBUGGING"))
    qputenv("QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:9222");
}

Gui& Gui::instance() {
  static Gui gui;
  return gui;
}

Gui::Gui() {
  // Chromium refuses to start its sandbox as root; without this the web view cannot run
  // at all for root (containers, CI), so the sandbox is left off there only.
  if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  if (!QCoreApplication::instance()) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int argc = 1;
    static char name[] = "nubelia";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives for the whole process
  }
  QApplication::setQuitOnLastWindowClosed(true);
  // Page calls may wait on slow work (a queue stop waits up to 5 s): allow many at once.
  pool_.setMaxThreadCount(64);
  pool_.setExpiryTimeout(30000);
}

WebWindow* Gui::create_window(const WindowOptions& options, CallHandler handler) {
  if (!handler) throw std::invalid_argument("a window needs what answers its page calls");
  std::uint64_t id;
  {
    std::lock_guard guard(lock_);
    id = next_id_++;
  }
  auto* window = new WebWindow(id, options, std::move(handler), &pool_);
  {
    std::lock_guard guard(lock_);
    windows_[id] = window;
  }
  QObject::connect(window, &QObject::destroyed, [this, id] {
    std::lock_guard guard(lock_);
    windows_.erase(id);
  });
  window->show();
  return window;
}

int Gui::run() {
  {
    std::lock_guard guard(lock_);
    if (windows_.empty()) return 0;
  }
  return QApplication::exec();
}

std::vector<std::uint64_t> Gui::open_windows() {
  std::lock_guard guard(lock_);
  std::vector<std::uint64_t> out;
  for (const auto& [id, window] : windows_)
    if (window) out.push_back(id);
  return out;
}

void Gui::destroy_window(std::uint64_t id) {
  QPointer<WebWindow> window;
  {
    std::lock_guard guard(lock_);
    auto it = windows_.find(id);
    if (it == windows_.end() || !it->second) throw std::runtime_error("no such window");
    window = it->second;
  }
  // Closing happens on the GUI thread; the last window closed ends the GUI loop.
  QMetaObject::invokeMethod(
      window.data(),
      [window] {
        if (window) window->close();
      },
      Qt::QueuedConnection);
}

namespace {

// "Image files (*.png;*.jpg)" in Qt's filter form, "Image files (*.png *.jpg)".
QString qt_filter(const std::vector<std::string>& file_types) {
  QStringList filters;
  for (const auto& type : file_types) {
    auto filter = QString::fromStdString(type);
    auto open = filter.lastIndexOf('(');
    if (open >= 0) filter = filter.left(open) + filter.mid(open).replace(';', ' ');
    filters << filter;
  }
  return filters.join(QStringLiteral(";;"));
}

}  // namespace

QPointer<WebWindow> Gui::window_of(std::uint64_t id) {
  std::lock_guard guard(lock_);
  auto it = windows_.find(id);
  if (it == windows_.end() || !it->second) throw std::runtime_error("no such window");
  return it->second;
}

namespace {

// Widgets live on the GUI thread; a page call waits there for the user's answer.
template <class Fn>
void on_gui_thread(Fn&& run) {
  if (QThread::currentThread() == qApp->thread())
    run();
  else
    QMetaObject::invokeMethod(qApp, run, Qt::BlockingQueuedConnection);
}

}  // namespace

Json Gui::open_file_dialog(std::uint64_t id, const std::vector<std::string>& file_types, bool allow_multiple,
                           const std::string& directory, const std::string& title) {
  QPointer<WebWindow> window = window_of(id);
  const QString filter = qt_filter(file_types);
  const QString start = QString::fromStdString(directory);
  const QString caption = QString::fromStdString(title);
  QStringList chosen;
  auto run = [&] {
    QWidget* parent = window.data();
    if (allow_multiple) {
      chosen = QFileDialog::getOpenFileNames(parent, caption, start, filter);
    } else {
      auto one = QFileDialog::getOpenFileName(parent, caption, start, filter);
      if (!one.isEmpty()) chosen << one;
    }
  };
  on_gui_thread(run);
  Json paths = Json::array();
  for (const auto& path : chosen) paths.push_back(path.toStdString());
  return paths;
}

Json Gui::save_file_dialog(std::uint64_t id, const std::vector<std::string>& file_types,
                           const std::string& save_filename, const std::string& directory) {
  QPointer<WebWindow> window = window_of(id);
  const QString filter = qt_filter(file_types);
  // Qt takes the suggested name as the start path: the name alone, or inside `directory`.
  QString start = QString::fromStdString(save_filename);
  if (!directory.empty()) start = QDir(QString::fromStdString(directory)).filePath(start);
  QString chosen;
  on_gui_thread([&] { chosen = QFileDialog::getSaveFileName(window.data(), QString(), start, filter); });
  return chosen.toStdString();
}

Json Gui::folder_dialog(std::uint64_t id, const std::string& title) {
  QPointer<WebWindow> window = window_of(id);
  const QString caption = QString::fromStdString(title);
  QString chosen;
  on_gui_thread([&] { chosen = QFileDialog::getExistingDirectory(window.data(), caption); });
  return chosen.toStdString();
}

void Gui::wait_for_calls(int msecs) { pool_.waitForDone(msecs); }

}  // namespace nubelia::platform
