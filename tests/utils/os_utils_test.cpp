/*
 * Checks what a program started by the opener really receives, by putting a shell script in place
 * of the system command. A test opens something, the script runs as a separate process and leaves
 * its findings in a file, and the test waits for that file and compares it. The refusals use an
 * in-memory opener instead, which shows whether a request got that far. PATH and the working
 * folder belong to the whole process, so whatever changes them has to put them back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/test_support.h"
#include "utils/os_utils.h"

namespace nubelia {
namespace {
namespace fs = std::filesystem;
using nubelia::test::TempDir;

// Puts a stand-in "xdg-open" first on PATH that writes each argument it receives,
// NUL-terminated, to a file; restores PATH afterwards.
class StandInOpener : public ::testing::Test {
 protected:
  // The script has to be in place and executable before PATH is changed, and the old PATH is saved
  // first because TearDown puts it back.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    fs::create_directories(bin_.path());
    out_ = dir_ / "received";
    // The output goes to a second name and is renamed when complete, so a waiting test that sees
    // the file never reads half of it.
    std::string script = "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + (dir_ / "partial").string() + "'\nmv '" +
                         (dir_ / "partial").string() + "' '" + out_.string() + "'\n";
    nubelia::test::write_file(bin_ / CommandOpener::default_command(), script);
    chmod((bin_ / CommandOpener::default_command()).c_str(), 0755);
    setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
    // opener_ is the default command opener, looked up on the new PATH at each call.
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // The arguments the stand-in received; waits for the detached process to write them.
  std::vector<std::string> received() {
    // Waits at most 1000 times 10 ms, about ten seconds, before reading.
    for (int i = 0; i < 1000 && !fs::exists(out_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string data = nubelia::test::read_file(out_);
    std::vector<std::string> args;
    size_t start = 0;
    // NUL is the one byte an argument cannot contain, so names with spaces or line breaks still
    // split correctly.
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '\0') {
        args.push_back(data.substr(start, i - start));
        start = i + 1;
      }
    }
    // The next call waits for this file to appear; an old one left here would be taken for the new
    // answer.
    fs::remove(out_);
    return args;
  }

  TempDir dir_;
  TempDir bin_;
  fs::path out_;
  std::string old_path_;
  CommandOpener opener_;
};

TEST_F(StandInOpener, AwkwardPathsArriveAsOneUnchangedArgument) {
  // Each name holds something a shell or an option parser would act on: separators, substitutions,
  // quotes, a leading dash, wildcards, a line break, redirections.
  const char* names[] = {"with space.pdf",        "semi;colon & amp.pdf",    "$(touch pwned) `id`.pdf",
                         "quote'and\"double.pdf", "-starts-with-dash.pdf",   "glob*?[x].pdf",
                         "línea\nnueva.pdf",      "Factura F1|2025>0001.pdf"};
  for (const char* name : names) {
    fs::path file = dir_ / name;
    nubelia::test::write_file(file, "%PDF");
    ASSERT_TRUE(open_file(opener_, file.string())) << name;
    EXPECT_EQ(received(), std::vector<std::string>{file.string()}) << name;
  }
  // Had a shell run the substitution in the third name, "pwned" would exist in one of these two
  // folders.
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(StandInOpener, RelativePathIsHandedOverAbsolute) {
  auto old = fs::current_path();
  fs::current_path(dir_.path());
  nubelia::test::write_file(dir_ / "-rf", "x");
  // Handed over as given, "-rf" would look like options to the opened program; as an absolute path
  // it starts with a slash.
  EXPECT_TRUE(open_file(opener_, "-rf"));
  fs::current_path(old);
  EXPECT_EQ(received(), std::vector<std::string>{(dir_ / "-rf").string()});
}

TEST_F(StandInOpener, OpenFolderCreatesMissingFolders) {
  // Two levels are missing, so the parent has to be created as well.
  fs::path folder = dir_ / "new parent" / "child; rm -rf ~";
  ASSERT_TRUE(open_folder(opener_, folder.string()));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(received(), std::vector<std::string>{folder.string()});
}

TEST_F(StandInOpener, UrlIsPassedUnchanged) {
  std::string url = "https://example.org/a b?x=1&y=$(id)#frag";
  ASSERT_TRUE(opener_.open_url(url));
  EXPECT_EQ(received(), std::vector<std::string>{url});
  // A text that starts with a dash is refused, since the command would read it as an option.
  EXPECT_FALSE(opener_.open_url("--help"));
}

TEST_F(StandInOpener, OpenedProgramInheritsNoDescriptorsOfOurs) {
  // $$ is the script's own process id, so the listing shows the descriptors the started program
  // holds.
  std::string script = "#!/bin/sh\nls /proc/$$/fd > '" + (dir_ / "partial").string() + "'\nmv '" +
                       (dir_ / "partial").string() + "' '" + out_.string() + "'\n";
  nubelia::test::write_file(bin_ / CommandOpener::default_command(), script);
  // A descriptor without close-on-exec, as a library might leave one open.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_TRUE(open_folder(opener_, dir_.path().string()));
  for (int i = 0; i < 1000 && !fs::exists(out_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string listing = nubelia::test::read_file(out_);
  close(leaked);
  // The line breaks on both sides make the number match as a whole line, so 5 is not found inside
  // 15.
  EXPECT_EQ(listing.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << listing;
  // Standard input should be listed; without this check an empty listing would pass the one above.
  EXPECT_NE(listing.find("0\n"), std::string::npos) << listing;
}

TEST(CommandOpener, MissingCommandIsFalse) {
  // The failure to find the command has to reach the caller as false, although the program would
  // run detached.
  CommandOpener opener("nubelia-no-such-opener-command");
  EXPECT_FALSE(opener.open_path("/tmp"));
  EXPECT_FALSE(start_detached({}));
}

// Records what it is asked to open, to check what reaches the opener at all.
struct RecordingOpener : Opener {
  std::vector<std::string> paths;
  bool open_path(const std::string& path) override {
    paths.push_back(path);
    return true;
  }
  // Accepts URLs without recording them; only paths are compared.
  bool open_url(const std::string&) override { return true; }
};

TEST(OpenRefusals, NothingIsStartedForBadPaths) {
  RecordingOpener rec;
  TempDir dir;
  nubelia::test::write_file(dir / "file.txt", "x");
  EXPECT_FALSE(open_folder(rec, ""));
  EXPECT_FALSE(open_folder(rec, (dir / "file.txt").string()));      // names a file
  EXPECT_FALSE(open_folder(rec, (dir / "file.txt/sub").string()));  // cannot be created
  EXPECT_FALSE(open_file(rec, ""));
  EXPECT_FALSE(open_file(rec, (dir / "missing.pdf").string()));
  EXPECT_FALSE(fs::exists(dir / "missing.pdf"));
  // None of the five refused calls reached the opener. The valid folder that follows proves that
  // the recorder does record.
  EXPECT_TRUE(rec.paths.empty());
  EXPECT_TRUE(open_folder(rec, dir.path().string()));
  EXPECT_EQ(rec.paths, std::vector<std::string>{dir.path().string()});
}

}  // namespace
}  // namespace nubelia
