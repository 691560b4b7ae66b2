// One store file reached by several names in one process (a hard link in another folder, a
// symbolic link, a bind mount of the folder): every name meets the same locks and access
// lock, and reads and writes through any of them see each other's records, however many
// connections are open; a file put in place at the first name keeps that name's locks.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "services/storage/data_set_locks.h"
#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "services/storage/store_error.h"
#include "support/folder_holder.h"
#include "support/test_support.h"
#include "utils/data_folder_lock.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* kFolderVariable = "NUBELIA_STORE_NAMES_DIR";
// The child's answer when this system allows it no mount namespace.
constexpr int kNoMounts = 77;

int count_notes(const Database& store) {
  auto db = store.connect();
  return db.execAndGet("SELECT COUNT(*) FROM note").getInt();
}

// `first` is a store file; `second` reaches the same file by another name. `follows` says
// whether the second name comes to the file put in place at the first name.
void check_one_store(const fs::path& first, const fs::path& second, bool follows) {
  {
    const Database a(first.string());
    // Kept open, so the log keeps its pages: a reader through the other name must find them
    // in the log SQLite keeps beside the first name.
    auto reader = a.connect();
    {
      auto db = a.connect();
      db.exec("CREATE TABLE note(x)");
      db.exec("INSERT INTO note VALUES (1), (2)");
    }
    const Database b(second.string());
    {
      auto db = b.connect();
      EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM note").getInt(), 2);
      db.exec("INSERT INTO note VALUES (3)");
    }
    EXPECT_EQ(count_notes(a), 3);
    EXPECT_EQ(&Database::data_set_locks(first.string()), &Database::data_set_locks(second.string()));
    EXPECT_EQ(&Database::append_queue(first.string()), &Database::append_queue(second.string()));
    // Taking the file through one name waits for the connections through the other.
    EXPECT_THROW(Database::lock_exclusive(first.string(), std::chrono::milliseconds(100)), StoreError);
  }

  // Another file put in place at the first name, as a restore does.
  DataSetLocks* const before = &Database::data_set_locks(first.string());
  const fs::path incoming = first.parent_path() / ".incoming.db";
  {
    const Database fresh(incoming.string());
    auto db = fresh.connect();
    db.exec("CREATE TABLE note(x)");
    db.exec("INSERT INTO note VALUES (1)");
  }
  {
    ExclusiveAccess access = Database::lock_exclusive(first.string(), std::chrono::seconds(5));
    remove_database_side_files(incoming);
    remove_database_side_files(first);
    fs::rename(incoming, first);
    Database::forget_schema_state(first.string());
  }
  EXPECT_EQ(&Database::data_set_locks(first.string()), before);
  EXPECT_EQ(count_notes(Database(first.string())), 1);
  EXPECT_EQ(&Database::data_set_locks(second.string()) == before, follows);
  EXPECT_EQ(count_notes(Database(second.string())), follows ? 1 : 3);
}

struct StoreName {
  const char* what;
  // Makes the second name of `first` below `base`.
  std::function<fs::path(const fs::path& first, const fs::path& base)> make;
  bool follows;
};

TEST(StoreNames, EveryNameOfAFileMeetsOneStore) {
  const std::vector<StoreName> rows = {
      {"a hard link in another folder",
       [](const fs::path& first, const fs::path& base) {
         fs::create_directories(base / "other");
         fs::create_hard_link(first, base / "other" / first.filename());
         return base / "other" / first.filename();
       },
       false},
      {"a symbolic link in another folder",
       [](const fs::path& first, const fs::path& base) {
         fs::create_directories(base / "other");
         fs::create_symlink(first, base / "other" / first.filename());
         return base / "other" / first.filename();
       },
       true},
      {"the folder through a symbolic link",
       [](const fs::path& first, const fs::path& base) {
         fs::create_directory_symlink(first.parent_path(), base / "linked");
         return base / "linked" / first.filename();
       },
       true},
  };
  for (const StoreName& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path first = dir / "data" / "invoices.db";
    { Database created(first.string()); }
    check_one_store(first, row.make(first, dir.path()), row.follows);
  }
}

// Run only as the child of the test below, in a mount namespace of its own: the data folder
// bind-mounted at a second place.
TEST(StoreNames, DISABLED_ChildOnABindMount) {
  const char* folder = std::getenv(kFolderVariable);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of StoreNames.*";
  const fs::path dir(folder);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::_Exit(kNoMounts);
  }
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "mounted");
  if (::mount((dir / "data").c_str(), (dir / "mounted").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    std::_Exit(kNoMounts);
  }
  const fs::path first = dir / "data" / "invoices.db";
  { Database created(first.string()); }
  // The folder's hold too: both places are one folder.
  EXPECT_EQ(DataFolderLock::take(dir / "data"), DataFolderLock::take(dir / "mounted"));
  check_one_store(first, dir / "mounted" / "invoices.db", true);
  ::umount((dir / "mounted").c_str());
}

TEST(StoreNames, ABindMountOfTheFolderMeetsOneStore) {
  TempDir dir;
  const pid_t child = test::spawn_own_test("StoreNames.DISABLED_ChildOnABindMount",
                                           {std::string(kFolderVariable) + "=" + dir.path().string()});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  NUBELIA_NEEDS(WEXITSTATUS(status) != kNoMounts, "a bind mount (a mount namespace)", "run the tests as root");
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child on the bind mount failed";
}

// The data folder's lock on the database file is a flock, which SQLite's own record locks
// never meet: the process that holds the folder writes through SQLite, and its write lock
// keeps a writer of another process out, as ever, until it ends.
TEST(StoreNames, TheFolderLockOnTheFileLeavesSqlitesLocksAlone) {
  TempDir dir;
  const fs::path file = dir / "data" / "invoices.db";
  {
    const Database created(file.string());
    auto db = created.connect();
    db.exec("CREATE TABLE note(x)");
  }
  test::Holder holder(file.parent_path(), std::chrono::milliseconds(0), {}, [&] {
    // Left open until the child is killed.
    auto* db = new SQLite::Database(file.string(), SQLite::OPEN_READWRITE);
    db->exec("BEGIN IMMEDIATE");
    db->exec("INSERT INTO note VALUES (1)");
  });
  ASSERT_TRUE(test::locked_elsewhere(file));
  auto other = Database::connect_to(file.string(), 0);
  EXPECT_EQ(other.execAndGet("SELECT COUNT(*) FROM note").getInt(), 0);
  EXPECT_THROW(other.exec("BEGIN IMMEDIATE"), SQLite::Exception);
  holder.kill();
  EXPECT_NO_THROW(other.exec("BEGIN IMMEDIATE"));
  other.exec("ROLLBACK");
}

}  // namespace
}  // namespace nubelia
