/*
 * Drives the logo methods through the dispatcher: the preview of an image as a data URL, the saved
 * logo path and the image picker. The fixture registers that family alone, over its own settings
 * store and bridge state, and most tests compare the whole JSON answer. Files are really written
 * to a temporary folder, so size, type and link handling are tested against bytes on disk. The
 * tests share config_ with the methods to see what was stored, and plug a scripted dialog into
 * state_ for the picker.
 */
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include <stb/stb_image_write.h>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "api/methods/logo_methods.h"
#include "api_test_support.h"
#include "bridge_fixture.h"  // keys_of
#include "config/secure_config.h"
#include "services/documents/document_html.h"
#include "services/documents/invoice_document_fixtures.h"
#include "support/app_data_support.h"
#include "utils/image_file.h"
#include "utils/json.h"
#include "utils/logging.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// The bytes of a real image: a 4 x 3 PNG, or the same picture as a JPEG.
std::string png_bytes(const fs::path& scratch) {
  // The buffer holds 4 x 3 pixels of three bytes, 36 in all, so a new size needs a new buffer
  // length. The picture goes through the scratch file because the bytes are read back from disk.
  write_png(scratch, 4, 3, 2, std::vector<unsigned char>(4 * 3 * 3, 200));
  return read_file(scratch);
}
std::string jpeg_bytes() {
  std::string out;
  const std::vector<unsigned char> pixels(4 * 3 * 3, 90);
  // The encoder hands over its output in pieces, so the callback appends to the string passed as
  // context. A captureless lambda is needed to convert to the C function pointer.
  stbi_write_jpg_to_func([](void* context, void* data,
                            int size) { static_cast<std::string*>(context)->append(static_cast<char*>(data), size); },
                         &out, 4, 3, 3, pixels.data(), 90);
  return out;
}

// The family alone: its context holds the settings store and the shell's pieces.
class Logo : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_to_stderr(false);
    config_ = std::make_shared<SecureConfig>();
    api::register_logo_methods(registry_, {config_, state_});
  }
  void TearDown() override { set_log_to_stderr(true); }
  Json call(const std::string& method, const std::string& args = "[]") {
    // args is the JSON text of the whole argument array, not of one argument. An unresolved method
    // marks the test as failed but still returns, so the caller's own comparison runs too.
    auto out = api::dispatch(registry_, method, Json::parse(args));
    EXPECT_TRUE(out.resolved) << method << ": " << out.error;
    return out.result;
  }
  ScopedAppDataDir data_;
  std::shared_ptr<SecureConfig> config_;
  // Built from data_, so it must stay declared after it: members are initialised in declaration
  // order and destroyed in reverse.
  api::BridgeState state_{data_.folders()};
  api::MethodRegistry registry_;
  TempDir files_;
  // A number as second argument picks this overload and writes that many fill bytes; a string
  // picks the one below and writes exactly those bytes.
  std::string file(const std::string& name, size_t size, char fill = 'x') {
    auto path = files_ / name;
    write_file(path, std::string(size, fill));
    return path.string();
  }
  std::string file(const std::string& name, const std::string& bytes) {
    auto path = files_ / name;
    write_file(path, bytes);
    return path.string();
  }
  // Dumping through Json escapes quotes, backslashes and tabs, so a path reaches the method
  // unchanged.
  static std::string arg(const std::string& path) { return Json::array({path}).dump(); }
  static std::string data_url(const std::string& mime, const std::string& bytes) {
    return "data:" + mime + ";base64," +
           document_html::base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
};

TEST_F(Logo, PreviewRefusalsInOrder) {
  constexpr size_t cap = 5 * 1024 * 1024;
  // Ties the local limit of 5242880 bytes to the real constant, so changing one without the other
  // stops the build.
  static_assert(cap == kMaxImageFileBytes);
  fs::create_directory(files_ / "folder.png");
  const std::string png = png_bytes(files_ / "scratch");
  // A PNG whose header claims 8000 x 8000 pixels (the decoder skips the checksum).
  std::string huge = png;
  // A PNG has an 8-byte signature, then a 4-byte length and the 4-byte type IHDR, so width and
  // height fill bytes 16 to 23, high byte first: 0x1f40 is 8000. The explicit length 8 is needed
  // because the literal begins with zero bytes.
  huge.replace(16, 8, std::string("\x00\x00\x1f\x40\x00\x00\x1f\x40", 8));
  struct Case {
    std::string name;
    std::string args;
    Json answer;
  };
  // The cases fix the order of the refusals. A 6000000-byte big.pdf answers too_large although its
  // name is no image's, so size is judged before type. huge.png is a small file refused for its
  // pixels, yet size_bytes still reports the file's own length.
  const std::vector<Case> cases = {
      {"blanks", R"(["   "])", {{"ok", false}, {"reason", "empty_path"}}},
      {"null", "[null]", {{"ok", false}, {"reason", "empty_path"}}},
      {"folder", arg((files_ / "folder.png").string()), {{"ok", false}, {"reason", "not_found"}}},
      {"missing", arg((files_ / "nothing.png").string()), {{"ok", false}, {"reason", "not_found"}}},
      {"a device", arg("/dev/zero"), {{"ok", false}, {"reason", "not_found"}}},
      {"one byte over",
       arg(file("big.png", cap + 1)),
       {{"ok", false}, {"reason", "too_large"}, {"size_bytes", cap + 1}}},
      {"size before type",
       arg(file("big.pdf", 6000000)),
       {{"ok", false}, {"reason", "too_large"}, {"size_bytes", 6000000}}},
      {"too many pixels",
       arg(file("huge.png", huge)),
       {{"ok", false}, {"reason", "too_large"}, {"size_bytes", huge.size()}}},
      {"text named png", arg(file("logo.png", 10)), {{"ok", false}, {"reason", "not_an_image"}}},
      {"empty gif", arg(file("blank.gif", 0)), {{"ok", false}, {"reason", "not_an_image"}}},
      {"svg",
       arg(file("a.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>")),
       {{"ok", false}, {"reason", "not_an_image"}}},
      {"png signature, broken body",
       arg(file("cut.png", png.substr(0, 40))),
       {{"ok", false}, {"reason", "not_an_image"}}},
      {"text named txt", arg(file("logo.txt", 10)), {{"ok", false}, {"reason", "not_an_image"}}},
      {"no extension", arg(file("logo", 10)), {{"ok", false}, {"reason", "not_an_image"}}},
      {"unknown extension", arg(file("logo.qqq", 10)), {{"ok", false}, {"reason", "not_an_image"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call("get_logo_preview", c.args), c.answer) << c.name;
}

TEST_F(Logo, PreviewIsADataUrlOfTheBytesTypedByTheirContent) {
  constexpr size_t cap = 5 * 1024 * 1024;
  const std::string png = png_bytes(files_ / "scratch"), jpeg = jpeg_bytes();
  // Stops here if the encoder gave no JPEG, since the image/jpeg expectation below rests on these
  // opening bytes.
  ASSERT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  // Bytes after the image's end do not stop it decoding: a real PNG exactly at the cap.
  auto at_cap = call("get_logo_preview", arg(file("cap.png", png + std::string(cap - png.size(), '\0'))));
  EXPECT_EQ(at_cap["ok"], true);
  // Together with the refusal at cap + 1, this pins the limit as inclusive.
  EXPECT_EQ(at_cap["size_bytes"], cap);

  struct Case {
    std::string name, path, bytes, mime;
  };
  // Names and contents disagree on purpose: photo.gif holds a JPEG and must answer image/jpeg. The
  // spaces around the first path must be trimmed before the file is looked up.
  const std::vector<Case> cases = {
      {"a png, padded argument", "  " + file("LOGO.PNG", png) + " ", png, "image/png"},
      {"a jpeg named gif", file("photo.gif", jpeg), jpeg, "image/jpeg"},
      {"a png named txt", file("logo.txt", png), png, "image/png"},
      {"a png without extension", file("logo", png), png, "image/png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        call("get_logo_preview", arg(c.path)),
        (Json{{"ok", true}, {"data_url", data_url(c.mime, c.bytes)}, {"mime", c.mime}, {"size_bytes", c.bytes.size()}}))
        << c.name;
  }
}

TEST_F(Logo, PreviewFollowsLinksOnlyToRealImagesAndNeverBlocks) {
  const std::string png = png_bytes(files_ / "scratch");
  write_file(files_ / "notes.txt", "root:x:0:0:root:/root:/bin/bash\n");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // method has to notice the file's kind without such an open.
  ASSERT_EQ(::mkfifo((files_ / "pipe.png").c_str(), 0600), 0);
  fs::create_symlink(files_ / "notes.txt", files_ / "notes.png");
  // If this write failed, the link below would dangle and the case would no longer test a readable
  // file that is not an image.
  ASSERT_TRUE(config_->set("language", "es"));  // the settings file exists
  fs::create_symlink(data_.settings_file(), files_ / "settings.png");
  const auto database = files_ / "nubelia.db";
  // SQLite writes its file header with the first change, so creating a table makes this a real
  // database instead of an empty file. The temporary connection closes at the end of the
  // statement.
  SQLite::Database(database.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE t (x)");
  fs::create_symlink(database, files_ / "database.png");
  fs::create_symlink(files_ / "pipe.png", files_ / "pipe-link.png");
  fs::create_symlink(file("real.png", png), files_ / "real-link.gif");
  const Json not_image = {{"ok", false}, {"reason", "not_an_image"}};
  const Json not_found = {{"ok", false}, {"reason", "not_found"}};
  struct Case {
    const char* name;
    fs::path path;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"link to a text file", files_ / "notes.png", not_image},
      {"link to the settings file", files_ / "settings.png", not_image},
      {"link to the database", files_ / "database.png", not_image},
      {"a FIFO", files_ / "pipe.png", not_found},
      {"a link to a FIFO", files_ / "pipe-link.png", not_found},
      {"a link to a real image",
       files_ / "real-link.gif",
       {{"ok", true}, {"data_url", data_url("image/png", png)}, {"mime", "image/png"}, {"size_bytes", png.size()}}},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so every case has its own watchdog carrying its name, gone before the
    // next case starts.
    HangWatchdog watchdog(c.name);
    EXPECT_EQ(call("get_logo_preview", arg(c.path.string())), c.answer) << c.name;
  }
}

TEST_F(Logo, PreviewOfANonTextArgumentIsAFailure) {
  auto answer = call("get_logo_preview", "[12]");
  // The keys and their order are fixed here, while the wording of the error is left open.
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "error"}));
  EXPECT_EQ(answer["ok"], false);
}

TEST_F(Logo, SavedPathIsTrimmedAndAnsweredOnlyWhileItExists) {
  EXPECT_EQ(call("get_saved_logo_path"), (Json{{"ok", true}, {"path", ""}, {"exists", false}}));
  auto path = file("logo.png", 4);
  EXPECT_EQ(call("set_saved_logo_path", arg(" " + path + "\t")), (Json{{"ok", true}, {"path", path}}));
  EXPECT_EQ(config_->get("last_logo_path"), path);
  EXPECT_EQ(call("get_saved_logo_path"), (Json{{"ok", true}, {"path", path}, {"exists", true}}));

  fs::remove(path);
  // The same answer as when no path was ever saved, so the page cannot tell the two apart from it.
  EXPECT_EQ(call("get_saved_logo_path"), (Json{{"ok", true}, {"path", ""}, {"exists", false}}));
  EXPECT_EQ(config_->get("last_logo_path"), path);  // kept, only answered as gone

  EXPECT_EQ(call("set_saved_logo_path", "[null]"), (Json{{"ok", true}, {"path", ""}}));
  EXPECT_EQ(config_->get("last_logo_path"), "");
  // Null and empty text both clear the saved path and count as success.
  EXPECT_EQ(call("set_saved_logo_path", R"([""])"), (Json{{"ok", true}, {"path", ""}}));
}

TEST_F(Logo, AStoredValueThatIsNoPathIsAFailure) {
  // An object sits where text is expected. The failure still carries path and exists beside the
  // error, so a reader of those keys finds them.
  config_->set("last_logo_path", Json{{"a", 1}});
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
  state_.set_window_host(dialogs);
  // One object serves as both window host and dialogs, so emptying its windows further down brings
  // the "no window" answer back.
  state_.set_file_dialogs(dialogs);

  dialogs->answer = Json::array({"/home/u/a.png", "/home/u/b.png"});
  // Two paths come back although one was asked for; the first is taken.
  EXPECT_EQ(call("pick_image_file", R"(["Choose a logo"])"), (Json{{"ok", true}, {"path", "/home/u/a.png"}}));
  EXPECT_EQ(dialogs->asked_window, 7u);
  EXPECT_EQ(dialogs->asked_types, (std::vector<std::string>{"Image files (*.png;*.jpg;*.jpeg;*.gif;*.bmp)"}));
  EXPECT_FALSE(dialogs->asked_multiple);
  EXPECT_EQ(dialogs->asked_directory, "");

  dialogs->answer = " /home/u/c.png";
  // A bare string is accepted as well as a list, and its leading space is kept: unlike the saved
  // path, a picked one is not trimmed.
  EXPECT_EQ(call("pick_image_file"), (Json{{"ok", true}, {"path", " /home/u/c.png"}}));
  // An empty list, null and empty text all count as a cancelled dialog, which answers cancelled
  // and no error.
  for (Json cancelled : {Json::array(), Json(nullptr), Json("")}) {
    dialogs->answer = cancelled;
    EXPECT_EQ(call("pick_image_file"), (Json{{"ok", false}, {"cancelled", true}})) << cancelled;
  }
  dialogs->fail = true;
  auto failed = call("pick_image_file");
  EXPECT_EQ(failed, (Json{{"ok", false}, {"error", "dialog crashed"}}));

  // fail is still set, so answering "no window" instead of the dialog's error shows that the
  // window is looked for first.
  dialogs->windows.clear();
  EXPECT_EQ(call("pick_image_file"), (Json{{"ok", false}, {"error", "no window"}}));
}

}  // namespace
}  // namespace nubelia::test
