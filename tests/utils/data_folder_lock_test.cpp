// One process per data folder: a second process is refused while the first holds the
// folder or its database file under any name, and a holder killed with SIGKILL does not
// block the next one.
#include "utils/data_folder_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/folder_holder.h"
#include "support/test_support.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;
using test::Holder;
using test::locked_elsewhere;

// A second data folder that reaches the first one's database file, or the folder itself.
struct Spelling {
  const char* what;
  std::function<fs::path(const fs::path& first, const fs::path& base)> make;  // answers the second folder
};

const std::vector<Spelling>& spellings() {
  static const std::vector<Spelling> rows = {
      {"a hard link of the database in another folder",
       [](const fs::path& first, const fs::path& base) {
         fs::create_directories(base / "other");
         fs::create_hard_link(first / kDatabaseFileName, base / "other" / kDatabaseFileName);
         return base / "other";
       }},
      {"a symbolic link to the database in another folder",
       [](const fs::path& first, const fs::path& base) {
         fs::create_directories(base / "other");
         fs::create_symlink(first / kDatabaseFileName, base / "other" / kDatabaseFileName);
         return base / "other";
       }},
      {"the folder through a symbolic link",
       [](const fs::path& first, const fs::path& base) {
         fs::create_directory_symlink(first, base / "linked");
         return base / "linked";
       }},
  };
  return rows;
}

TEST(DataFolderLock, HoldsInOneProcessAreShared) {
  test::TempDir dir;
  const fs::path folder = dir / "data";
  EXPECT_FALSE(DataFolderLock::held_here(folder));
  auto first = DataFolderLock::take(folder);
  auto second = DataFolderLock::take(folder / ".." / "data");
  EXPECT_EQ(first, second);
  EXPECT_TRUE(DataFolderLock::held_here(folder));
  EXPECT_TRUE(fs::exists(folder / kDataFolderLockName));
  first.reset();
  second.reset();
  EXPECT_FALSE(DataFolderLock::held_here(folder));
  // Released for good: it can be taken again at once.
  EXPECT_NO_THROW(DataFolderLock::take(folder));
}

TEST(DataFolderLock, AnotherProcessIsRefusedUntilTheHolderIsKilled) {
  test::TempDir dir;
  const fs::path folder = dir / "data";
  Holder holder(folder);
  try {
    DataFolderLock::take(folder, std::chrono::milliseconds(300));
    ADD_FAILURE() << "the folder was taken while another process held it";
  } catch (const DataFolderInUse& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(fs::weakly_canonical(folder).string()), std::string::npos) << text;
    EXPECT_NE(text.find("process " + std::to_string(holder.pid())), std::string::npos) << text;
    EXPECT_FALSE(DataFolderLock::held_here(folder));
  }
  // Killed without a chance to clean up: the lock file stays, the lock does not.
  holder.kill();
  ASSERT_TRUE(fs::exists(folder / kDataFolderLockName));
  EXPECT_NO_THROW(DataFolderLock::take(folder));
}

TEST(DataFolderLock, AWaitingStartGetsTheFolderWhenTheHolderEnds) {
  test::TempDir dir;
  const fs::path folder = dir / "data";
  Holder holder(folder);
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.kill();
  });
  EXPECT_NO_THROW(DataFolderLock::take(folder, std::chrono::seconds(20)));
  ender.join();
}

// dir/data with a database file (what it holds does not matter to the locks).
fs::path folder_with_database(const test::TempDir& dir) {
  const fs::path folder = dir / "data";
  fs::create_directories(folder);
  test::write_file(folder / kDatabaseFileName, "SQLite format 3");
  return folder;
}

TEST(DataFolderLock, EveryNameOfTheDatabaseIsRefusedToAnotherProcess) {
  for (const Spelling& row : spellings()) {
    SCOPED_TRACE(row.what);
    test::TempDir dir;
    const fs::path first = folder_with_database(dir);
    Holder holder(first);
    const fs::path second = row.make(first, dir.path());
    try {
      DataFolderLock::take(second, std::chrono::milliseconds(300));
      ADD_FAILURE() << "the second folder was taken while another process held its database";
    } catch (const DataFolderInUse& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(fs::weakly_canonical(second).string()), std::string::npos) << text;
      EXPECT_NE(text.find("in use by another running Nubelia"), std::string::npos) << text;
      EXPECT_FALSE(DataFolderLock::held_here(second));
    }
    holder.kill();
    EXPECT_NO_THROW(DataFolderLock::take(second));
  }
}

TEST(DataFolderLock, EveryNameOfTheDatabaseSharesTheHoldInOneProcess) {
  for (const Spelling& row : spellings()) {
    SCOPED_TRACE(row.what);
    test::TempDir dir;
    const fs::path first = folder_with_database(dir);
    auto held = DataFolderLock::take(first);
    const fs::path second = row.make(first, dir.path());
    std::shared_ptr<DataFolderLock> again;
    ASSERT_NO_THROW(again = DataFolderLock::take(second));
    EXPECT_TRUE(DataFolderLock::held_here(second));
    // The first hold keeps the file locked for both as long as either lives.
    held.reset();
    EXPECT_TRUE(locked_elsewhere(first / kDatabaseFileName));
    again.reset();
    EXPECT_FALSE(locked_elsewhere(first / kDatabaseFileName));
  }
}

// A new store has no file when the folder is taken: the hold locks it once it is laid down.
TEST(DataFolderLock, ANewStoreIsLockedOnceItIsLaidDown) {
  test::TempDir dir;
  const fs::path first = dir / "data";
  Holder holder(first, std::chrono::milliseconds(0), {}, [&] {
    test::write_file(first / kDatabaseFileName, "SQLite format 3");
    DataFolderLock::cover_store(first / kDatabaseFileName);
  });
  const fs::path second = spellings().front().make(first, dir.path());
  EXPECT_THROW(DataFolderLock::take(second, std::chrono::milliseconds(300)), DataFolderInUse);
  EXPECT_TRUE(locked_elsewhere(first / kDatabaseFileName));
}

// A second folder whose invoices.db is a symbolic link to the first one's new store, not laid
// down yet: a start there would lay down the same file, so the first folder is held with it.
TEST(DataFolderLock, ALinkToANewStoreHoldsTheFolderItLeadsTo) {
  test::TempDir dir;
  const fs::path first = dir / "data";
  const fs::path second = dir / "other";
  fs::create_directories(second);
  fs::create_symlink(first / kDatabaseFileName, second / kDatabaseFileName);
  {
    Holder holder(first);
    EXPECT_THROW(DataFolderLock::take(second, std::chrono::milliseconds(300)), DataFolderInUse);
  }
  auto held = DataFolderLock::take(second);
  EXPECT_TRUE(DataFolderLock::held_here(first));
  EXPECT_TRUE(locked_elsewhere(first / kDataFolderLockName));
  held.reset();
  EXPECT_FALSE(DataFolderLock::held_here(first));
}

// A restore puts another file at the name while a second process waits for the database
// through a link to that name: the restored file is locked before it takes the name, the
// replaced one is let go, and the waiting process gets the restored file only once the
// first lets it go.
TEST(DataFolderLock, AFileReplacedWhileAnotherProcessWaitsStaysLocked) {
  test::TempDir dir;
  const fs::path first = dir / "data";
  fs::create_directories(first);
  const fs::path database = first / kDatabaseFileName;
  test::write_file(database, "old");
  fs::create_hard_link(database, first / "kept.db");
  const fs::path second = spellings()[1].make(first, dir.path());
  // Started before this process holds anything, so that it inherits no hold of this one.
  Holder waiting(
      second, std::chrono::seconds(30),
      [&] {
        while (!fs::exists(dir / "go")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      },
      {}, false);
  auto held = DataFolderLock::take(first);
  test::write_file(dir / "go", "");
  EXPECT_FALSE(waiting.took(std::chrono::milliseconds(300)));

  test::write_file(first / ".incoming", "restored");
  {
    const auto replacing = held->replacing(first / ".incoming");
    fs::rename(first / ".incoming", database);
  }
  EXPECT_FALSE(locked_elsewhere(first / "kept.db")) << "the replaced file is still locked";
  EXPECT_FALSE(waiting.took(std::chrono::milliseconds(500))) << "the waiting process got the restored file";
  EXPECT_TRUE(locked_elsewhere(database));

  held.reset();
  ASSERT_TRUE(waiting.took(std::chrono::seconds(20)));
  EXPECT_TRUE(locked_elsewhere(database)) << "the waiting process does not hold the restored file";
  EXPECT_EQ(test::read_file(database), "restored");
}

}  // namespace
}  // namespace nubelia
