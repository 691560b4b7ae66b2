// The native save dialog, offscreen: asked from a page-call thread, shown modal on the GUI
// thread with the suggested name and the filters in order, answering the user's choice.
#include <future>

#include <gtest/gtest.h>
#include <QApplication>
#include <QFileDialog>
#include <QTimer>

#include "integration/platform/dialog_user.h"
#include "integration/platform/qt_test_support.h"
#include "platform/gui.h"
#include "support/test_support.h"
#include "utils/json.h"
#include "utils/page_address.h"

namespace nubelia::platform {
namespace {

// Opens a window on a fixture page and asks for the save dialog twice from another thread, once
// accepted and once cancelled, while this thread runs the event loop. A DialogUser answers each
// dialog and keeps what it was offered. At the end an unknown window id must throw, and the window
// is closed.
TEST(SaveDialog, OffersTheSuggestedNameAndFiltersAndAnswersTheChoice) {
  auto& gui = Gui::instance();
  WindowOptions o;
  o.title = "fixture";
  o.url = path_to_file_url(test::fixture("shell/bridge_page.html"));
  o.width = 400;
  o.height = 300;
  // RegistryCalls keeps a reference to this registry, so it must outlive the window.
  const api::MethodRegistry none;
  auto* window = gui.create_window(o, std::make_shared<test::RegistryCalls>(none));
  test::TempDir dir;
  const std::string chosen = (dir / "chosen.xml").string();

  for (bool accept : {true, false}) {
    test::DialogUser user(accept ? chosen : std::string());
    const std::vector<std::string> types = {"XML files (*.xml)", "All files (*.*)"};
    const std::uint64_t id = window->id();
    const std::string folder = dir.path().string();
    std::future<Json> answer = std::async(std::launch::async, [&gui, &types, id, folder]() -> Json {
      return gui.save_file_dialog(id, types, "F1-2026-000007.xml", folder);
    });
    // Polls without waiting so that events keep running; blocking on the future here would stop
    // the thread that has to show the dialog.
    ASSERT_TRUE(
        test::spin_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), accept ? Json(chosen) : Json("")) << accept;
    EXPECT_EQ(user.filters, (QStringList{"XML files (*.xml)", "All files (*.*)"}));
    ASSERT_EQ(user.selected.size(), 1);
    EXPECT_EQ(user.selected.front().toStdString(), (dir / "F1-2026-000007.xml").string());
    EXPECT_TRUE(user.save_mode);
  }
  EXPECT_THROW(gui.save_file_dialog(987654, {}, "x.xml", ""), std::runtime_error);
  gui.destroy_window(window->id());
  // Lets the event loop run until the window is really gone.
  test::spin_until([&] { return gui.open_windows().empty(); });
}

}  // namespace
}  // namespace nubelia::platform
