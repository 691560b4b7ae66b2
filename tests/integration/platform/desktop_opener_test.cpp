/*
 * Checks that paths and links given to the opener come out of Qt as the same URLs, without
 * launching a real application. The fixture registers a catcher object as Qt's handler for the
 * file and https schemes, so a successful open ends as an entry in its list, which the tests
 * compare with the input. Registration and removal go together around each test because Qt keeps
 * the handler globally. The worker-thread test must keep the GUI event loop turning until the URL
 * arrives.
 */
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include <thread>

#include "integration/platform/qt_test_app.h"
#include "platform/desktop_opener.h"

namespace nubelia::platform {
namespace {

// Stands in for the system's handlers: Qt hands every URL of a registered scheme here.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> urls;
 public slots:
  // Qt finds this slot by the name given to setUrlHandler, so renaming it means changing that
  // string too.
  void handle(const QUrl& url) { urls.push_back(url); }
};

class DesktopOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nubelia::test::qt_test_app();
    for (const char* scheme : {"file", "https"}) QDesktopServices::setUrlHandler(scheme, &catcher_, "handle");
  }
  // Runs before catcher_ is destroyed, so Qt is not left with a handler for an object that is
  // gone.
  void TearDown() override {
    for (const char* scheme : {"file", "https"}) QDesktopServices::unsetUrlHandler(scheme);
  }
  UrlCatcher catcher_;
  DesktopOpener opener_;
};

TEST_F(DesktopOpenerTest, PathsReachTheHandlerUnchanged) {
  // Characters such as #, % and ? have a meaning inside a URL, so a path pasted into one unescaped
  // would lose its tail or change.
  const std::string paths[] = {"/tmp/Factura F1#2025 100%.pdf", "/tmp/a;b&c $(id) `x`.pdf",
                               "/tmp/què?/Carpeta con espacios", "/tmp/-dash"};
  for (const auto& path : paths) {
    catcher_.urls.clear();
    ASSERT_TRUE(opener_.open_path(path)) << path;
    ASSERT_EQ(catcher_.urls.size(), 1u) << path;
    EXPECT_TRUE(catcher_.urls[0].isLocalFile()) << path;
    EXPECT_EQ(catcher_.urls[0].toLocalFile().toStdString(), path);
  }
  EXPECT_FALSE(opener_.open_path(""));
}

TEST_F(DesktopOpenerTest, LinksAndCallsFromWorkerThreads) {
  bool from_worker = false;
  std::thread worker([&] { from_worker = opener_.open_url("https://example.org/a?b=1&c=d#e"); });
  // The worker waits for the GUI thread, which is this one.
  while (catcher_.urls.empty()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  // Joining before the loop above has delivered the URL would block the thread the worker waits
  // for; after the join, from_worker can be read without a lock.
  worker.join();
  EXPECT_TRUE(from_worker);
  EXPECT_EQ(catcher_.urls.at(0).toString().toStdString(), "https://example.org/a?b=1&c=d#e");
  EXPECT_FALSE(opener_.open_url(""));
}

}  // namespace
}  // namespace nubelia::platform

#include "desktop_opener_test.moc"
