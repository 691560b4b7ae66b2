// The temporary file beside a target: owner-only from the start, never an existing file,
// gone unless it took its place, and the target whole or untouched.
#include "utils/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "support/test_support.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
  // a regular owner-only file gives exactly 0600.
  return st.st_mode & 07777;
}

// The order is whatever the file system gives, so callers compare the count or a single name.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  return out;
}

TEST(TempFileBeside, NamedOwnerOnlyAndDistinct) {
  test::TempDir dir;
  TempFileBeside first(dir.path(), ".invoices.db.import-");
  // The same folder and prefix twice, with both objects alive, forces the names to differ in their
  // endings alone.
  TempFileBeside second(dir.path(), ".invoices.db.import-");
  EXPECT_NE(first.path(), second.path());
  for (const auto* file : {&first, &second}) {
    const std::string name = file->path().filename().string();
    EXPECT_EQ(name.rfind(".invoices.db.import-", 0), 0u) << name;
    // The prefix has 20 characters and the random ending 6, so the whole name has 26.
    EXPECT_EQ(name.size(), std::string(".invoices.db.import-").size() + 6) << name;
    EXPECT_EQ(mode_of(file->path()), 0600u) << name;
  }
}

// Each row ends the temporary file's life in another way, then checks the target's content and the
// number of files. Only the rename yields "new"; only keep() leaves a second file beside the
// target.
TEST(TempFileBeside, WhatIsLeftInTheFolder) {
  const fs::path target_name = "report.xlsx";
  struct Row {
    const char* what;
    void (*finish)(TempFileBeside&, const fs::path& target);
    std::string target_after;  // empty: the target stays as it was
    std::size_t files_after;
  };
  const std::vector<Row> rows = {
      {"renamed over the target",
       [](TempFileBeside& f, const fs::path& target) {
         f.sync_and_close();
         f.rename_over(target);
       },
       "new", 1},
      {"abandoned after writing", [](TempFileBeside& f, const fs::path&) { f.sync_and_close(); }, "", 1},
      {"abandoned while open", [](TempFileBeside&, const fs::path&) {}, "", 1},
      {"kept", [](TempFileBeside& f, const fs::path&) { f.keep(); }, "", 2},
  };
  for (const auto& row : rows) {
    test::TempDir dir;
    const fs::path target = dir.path() / target_name;
    // An existing target with other content shows whether an abandoned file touched it.
    write_file_atomically(target, "old", 0644);
    {
      // The inner block matters: the destructor has to run before the folder is looked at.
      TempFileBeside file(dir.path(), ".report.xlsx.");
      file.write("new", 3);
      row.finish(file, target);
    }
    EXPECT_EQ(test::read_file(target), row.target_after.empty() ? "old" : row.target_after) << row.what;
    EXPECT_EQ(entries(dir.path()).size(), row.files_after) << row.what;
  }
}

TEST(TempFileBeside, ModeSetOpenOrClosed) {
  test::TempDir dir;
  // The mode must be settable both through an open file and after close(), and must survive the
  // rename.
  for (const bool open : {true, false}) {
    const fs::path target = dir.path() / (open ? "open" : "closed");
    TempFileBeside file(dir.path(), ".x.");
    if (!open) file.close();
    file.set_mode(0644);
    file.rename_over(target);
    EXPECT_EQ(mode_of(target), 0644u) << target;
  }
}

TEST(TempFileBeside, FailuresNameTheStep) {
  test::TempDir dir;
  try {
    TempFileBeside file(dir.path() / "missing", ".x.");
    FAIL() << "created in a missing folder";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create a temporary file in"), std::string::npos) << e.what();
  }
  TempFileBeside file(dir.path(), ".x.");
  // The target's parent folder does not exist, so the rename fails while the object still owns its
  // file; that file is the one entry counted next.
  EXPECT_THROW(file.rename_over(dir.path() / "missing" / "target"), std::system_error);
  EXPECT_EQ(entries(dir.path()).size(), 1u) << "the failed rename leaves the temporary file to its owner";
}

TEST(WriteFileAtomically, ReplacesWholeWithTheMode) {
  test::TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  write_file_atomically(target, "first");
  // Without a mode argument the file is private to its owner.
  EXPECT_EQ(mode_of(target), 0600u);
  write_file_atomically(target, "second", 0644);
  EXPECT_EQ(test::read_file(target), "second");
  // The mode comes from the second call, not from the file it replaced.
  EXPECT_EQ(mode_of(target), 0644u);
  // The single entry also shows that neither write left a temporary file behind.
  EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"settings.json"});
}

}  // namespace
}  // namespace nubelia
