/*
 * Runs the startup helpers on fixed inputs: the developer flag among the arguments, the URL of a
 * page, the log folder and the diagnostic log. Tests that need real files make them in a temporary
 * directory. TEMP and the diagnostic log path are shared by the whole process, so the tests that
 * change them put the old values back.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "utils/page_address.h"
#include "utils/startup_diagnostics.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;

TEST(DevMode, OnlyTheExactArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    bool dev;
  } cases[] = {
      {{"nubelia"}, false},
      {{"nubelia", "--dev"}, true},
      {{"nubelia", "x", "--dev", "y"}, true},
      {{"--dev"}, true},
      {{"nubelia", "--DEV"}, false},
      {{"nubelia", "-dev"}, false},
      {{"nubelia", "--dev=1"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(dev_mode_from_args(c.args), c.dev);
}

TEST(PathToFileUrl, EncodesEachByteOnce) {
  EXPECT_EQ(path_to_file_url("/Users/user/Mi App/web/dist/index.html"),
            "file:///Users/user/Mi%20App/web/dist/index.html");
  // The dot segments go before encoding, and the two bytes of the accented letter give two
  // escapes, %C3%B3.
  EXPECT_EQ(path_to_file_url("/a/Facturaci\xC3\xB3n/./b/../index.html"), "file:///a/Facturaci%C3%B3n/index.html");
  EXPECT_EQ(path_to_file_url("/a/x%y#z~_-.html"), "file:///a/x%25y%23z~_-.html");
  // A relative path is resolved against the current directory, since a file URL needs an absolute
  // one.
  EXPECT_EQ(path_to_file_url("rel/index.html"), path_to_file_url(fs::current_path() / "rel" / "index.html"));
}

TEST(ResolveBundleUrl, DevServerFirstCandidatesInOrderThenAFailureListingThem) {
  test::TempDir dir;
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "three");
  test::write_file(dir / "one" / "index.html", "1");
  test::write_file(dir / "three" / "index.html", "3");
  std::vector<fs::path> candidates = {dir / "one" / "index.html", dir / "two" / "index.html",
                                      dir / "three" / "index.html"};
  EXPECT_EQ(resolve_bundle_url(true, "login.html", {}), "http://localhost:5173/login.html");
  EXPECT_EQ(resolve_bundle_url(false, "index.html", candidates), path_to_file_url(candidates[0]));
  // With "one" gone, "two" never existed and is passed over, so the third candidate wins.
  fs::remove(candidates[0]);
  EXPECT_EQ(resolve_bundle_url(false, "index.html", candidates), path_to_file_url(candidates[2]));
  fs::remove(candidates[2]);
  try {
    resolve_bundle_url(false, "index.html", candidates);
    FAIL() << "no candidate exists";
  } catch (const BundleNotFound& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("index.html"), std::string::npos);
    EXPECT_NE(text.find("Looked in: ['" + candidates[0].string() + "', '" + candidates[1].string() + "', '" +
                        candidates[2].string() + "']"),
              std::string::npos)
        << text;
  }
}

// Keeps TEMP as it was around each test. An empty saved_ means the variable was not set, so
// TearDown removes it instead of leaving it set to an empty text.
class TempVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* t = std::getenv("TEMP")) saved_ = t;
  }
  void TearDown() override {
    if (saved_)
      setenv("TEMP", saved_->c_str(), 1);
    else
      unsetenv("TEMP");
  }
  std::optional<std::string> saved_;
};

TEST_F(TempVariable, ChoosesTheLogFolder) {
  setenv("TEMP", "/some/folder", 1);
  EXPECT_EQ(startup_log_folder(), fs::path("/some/folder"));
  // Set but empty is not the same as unset: it gives an empty path, not the system's temporary
  // folder.
  setenv("TEMP", "", 1);
  EXPECT_EQ(startup_log_folder(), fs::path(""));
  unsetenv("TEMP");
  EXPECT_EQ(startup_log_folder(), fs::temp_directory_path());
}

TEST(Diag, AppendsStampedUtf8LinesAndNeverFails) {
  test::TempDir dir;
  auto before = diag_log();
  set_diag_log(dir / "diag.log");
  diag("entry-password gate not passed \xE2\x80\x94 exiting");
  diag("second");
  // The parent folder does not exist, so the line is dropped without an exception, and the folder
  // is not created either.
  set_diag_log(dir / "missing" / "diag.log");
  EXPECT_NO_THROW(diag("lost"));
  set_diag_log(before);
  auto text = test::read_file(dir / "diag.log");
  EXPECT_NE(text.find("] entry-password gate not passed \xE2\x80\x94 exiting\n"), std::string::npos);
  EXPECT_EQ(text[0], '[');
  // After the bracket at index 0 the date fills 1 to 10, which puts the T at 11.
  EXPECT_EQ(text.substr(11, 1), "T");
  EXPECT_NE(text.find("] second\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace nubelia
