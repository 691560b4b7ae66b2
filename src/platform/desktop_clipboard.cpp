/*
 * Puts text on the system clipboard from whichever thread calls, and throws when there is no GUI
 * application or no clipboard.
 */
#include "platform/desktop_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QThread>

namespace nubelia::platform {

void DesktopClipboard::copy_text(const std::string& text) {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app) throw api::ClipboardUnavailable("no GUI application is running");
  const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  bool written = false;
  auto write = [&] {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
      clipboard->setText(value, QClipboard::Clipboard);
      written = true;
    }
  };
  // The clipboard belongs to the GUI thread; page calls arrive on worker threads.
  if (QThread::currentThread() == app->thread()) {
    write();
  } else {
    // Blocking keeps the locals captured by reference alive and makes written final before it is
    // tested. The same connection type used from the GUI thread itself would deadlock, hence the
    // direct call above.
    QMetaObject::invokeMethod(app, write, Qt::BlockingQueuedConnection);
  }
  if (!written) throw api::ClipboardUnavailable("the system offers no clipboard");
}

}  // namespace nubelia::platform
