// Qt's clipboard behind the page's copy action, offscreen: texts arrive unchanged, also
// when the page call runs on a worker thread.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <atomic>
#include <thread>

#include "integration/platform/qt_test_app.h"
#include "platform/desktop_clipboard.h"

namespace nubelia::platform {
namespace {

class DesktopClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { nubelia::test::qt_test_app(); }
  static std::string held() { return QGuiApplication::clipboard()->text().toStdString(); }
  DesktopClipboard clipboard_;
};

TEST_F(DesktopClipboardTest, TextReachesTheClipboardUnchanged) {
  const std::string texts[] = {"F1-2025-000001", "Factura ñ € 😀", "línea 1\nlínea 2\t\"$(id)\" `x`", ""};
  for (const auto& text : texts) {
    clipboard_.copy_text(text);
    EXPECT_EQ(held(), text);
  }
}

TEST_F(DesktopClipboardTest, CopiesFromWorkerThreads) {
  std::atomic<bool> done = false;
  std::thread worker([&] {
    clipboard_.copy_text("desde otro hilo");
    done = true;
  });
  // The worker waits for the GUI thread, which is this one.
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  worker.join();
  EXPECT_EQ(held(), "desde otro hilo");
}

}  // namespace
}  // namespace nubelia::platform
