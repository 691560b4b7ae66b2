#include <filesystem>
#include <stdexcept>

#include "api_test_support.h"
#include "bridge_fixture.h"

namespace nubelia::test {
namespace {

using api::Json;
namespace fs = std::filesystem;

class Logo : public BridgeTest {
 protected:
  TempDir files_;
  std::string file(const std::string& name, size_t size, char fill = 'x') {
    auto path = files_ / name;
    write_file(path, std::string(size, fill));
    return path.string();
  }
  static std::string arg(const std::string& path) { return Json::array({path}).dump(); }
};

TEST_F(Logo, PreviewRefusalsInOrder) {
  constexpr size_t cap = 5 * 1024 * 1024;
  fs::create_directory(files_ / "folder.png");
  struct Case {
    std::string name;
    std::string args;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"blanks", R"(["   "])", {{"ok", false}, {"reason", "empty_path"}}},
      {"null", "[null]", {{"ok", false}, {"reason", "empty_path"}}},
      {"folder", arg((files_ / "folder.png").string()), {{"ok", false}, {"reason", "not_found"}}},
      {"missing", arg((files_ / "nothing.png").string()), {{"ok", false}, {"reason", "not_found"}}},
      {"one byte over", arg(file("big.png", cap + 1)), {{"ok", false}, {"reason", "too_large"}, {"size_bytes", cap + 1}}},
      {"size before type", arg(file("big.pdf", 6000000)), {{"ok", false}, {"reason", "too_large"}, {"size_bytes", 6000000}}},
      {"png bytes named txt", arg(file("logo.txt", 10)), {{"ok", false}, {"reason", "not_an_image"}}},
      {"no extension", arg(file("logo", 10)), {{"ok", false}, {"reason", "not_an_image"}}},
      {"unknown extension", arg(file("logo.qqq", 10)), {{"ok", false}, {"reason", "not_an_image"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call("get_logo_preview", c.args), c.answer) << c.name;
}

TEST_F(Logo, PreviewIsADataUrlOfTheBytes) {
  constexpr size_t cap = 5 * 1024 * 1024;
  auto at_cap = call("get_logo_preview", arg(file("cap.png", cap)));
  EXPECT_EQ(at_cap["ok"], true);
  EXPECT_EQ(at_cap["size_bytes"], cap);

  write_file(files_ / "LOGO.PNG", "abc");  // not a real image: the name decides the type
  auto text = call("get_logo_preview", arg("  " + (files_ / "LOGO.PNG").string() + " "));
  EXPECT_EQ(text, (Json{{"ok", true}, {"data_url", "data:image/png;base64,YWJj"}, {"mime", "image/png"}, {"size_bytes", 3}}));

  auto empty = call("get_logo_preview", arg(file("blank.gif", 0)));
  EXPECT_EQ(empty, (Json{{"ok", true}, {"data_url", "data:image/gif;base64,"}, {"mime", "image/gif"}, {"size_bytes", 0}}));

  EXPECT_EQ(call("get_logo_preview", arg(file("a.jpe", 1, 'A')))["mime"], "image/jpeg");
  EXPECT_EQ(call("get_logo_preview", arg(file("a.svg", 2, 'A')))["data_url"], "data:image/svg+xml;base64,QUE=");
}

TEST_F(Logo, PreviewOfANonTextArgumentIsAFailure) {
  auto answer = call("get_logo_preview", "[12]");
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "error"}));
  EXPECT_EQ(answer["ok"], false);
}

TEST_F(Logo, SavedPathIsTrimmedAndAnsweredOnlyWhileItExists) {
  EXPECT_EQ(call("get_saved_logo_path"), (Json{{"ok", true}, {"path", ""}, {"exists", false}}));
  auto path = file("logo.png", 4);
  EXPECT_EQ(call("set_saved_logo_path", arg(" " + path + "\t")), (Json{{"ok", true}, {"path", path}}));
  EXPECT_EQ(api_->secure_config()->get("last_logo_path"), path);
  EXPECT_EQ(call("get_saved_logo_path"), (Json{{"ok", true}, {"path", path}, {"exists", true}}));

  fs::remove(path);
  EXPECT_EQ(call("get_saved_logo_path"), (Json{{"ok", true}, {"path", ""}, {"exists", false}}));
  EXPECT_EQ(api_->secure_config()->get("last_logo_path"), path);  // kept, only answered as gone

  EXPECT_EQ(call("set_saved_logo_path", "[null]"), (Json{{"ok", true}, {"path", ""}}));
  EXPECT_EQ(api_->secure_config()->get("last_logo_path"), "");
  EXPECT_EQ(call("set_saved_logo_path", R"([""])"), (Json{{"ok", true}, {"path", ""}}));
}

TEST_F(Logo, AStoredValueThatIsNoPathIsAFailure) {
  api_->secure_config()->set("last_logo_path", Json{{"a", 1}});
  auto answer = call("get_saved_logo_path");
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "path", "exists", "error"}));
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["path"], "");
}

TEST_F(Logo, ASettingThatCouldNotBeWrittenIsReported) {
  // A folder where the settings file should be: the write cannot replace it.
  fs::remove(data_.settings_file());
  fs::create_directory(data_.settings_file());
  auto answer = call("set_saved_logo_path", arg("/tmp/logo.png"));
  EXPECT_EQ(answer["ok"], false);
  EXPECT_TRUE(answer.contains("error"));
}

TEST_F(Logo, PickerAnswers) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  EXPECT_EQ(call("pick_image_file"), (Json{{"ok", false}, {"error", "no window"}}));
  api_->set_window_host(dialogs);
  api_->set_file_dialogs(dialogs);

  dialogs->answer = Json::array({"/home/u/a.png", "/home/u/b.png"});
  EXPECT_EQ(call("pick_image_file", R"(["Choose a logo"])"), (Json{{"ok", true}, {"path", "/home/u/a.png"}}));
  EXPECT_EQ(dialogs->asked_window, 7u);
  EXPECT_EQ(dialogs->asked_types, (std::vector<std::string>{"Image files (*.png;*.jpg;*.jpeg;*.gif;*.bmp)"}));
  EXPECT_FALSE(dialogs->asked_multiple);
  EXPECT_EQ(dialogs->asked_directory, "");

  dialogs->answer = " /home/u/c.png";
  EXPECT_EQ(call("pick_image_file"), (Json{{"ok", true}, {"path", " /home/u/c.png"}}));
  for (Json cancelled : {Json::array(), Json(nullptr), Json("")}) {
    dialogs->answer = cancelled;
    EXPECT_EQ(call("pick_image_file"), (Json{{"ok", false}, {"cancelled", true}})) << cancelled;
  }
  dialogs->fail = true;
  auto failed = call("pick_image_file");
  EXPECT_EQ(failed, (Json{{"ok", false}, {"error", "dialog crashed"}}));

  dialogs->windows.clear();
  EXPECT_EQ(call("pick_image_file"), (Json{{"ok", false}, {"error", "no window"}}));
}

}  // namespace
}  // namespace nubelia::test
