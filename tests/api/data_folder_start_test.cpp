// The start's first step on a real data folder: the folder's lock, the refusal of a
// database file that exists but cannot be a store, and the removal of the work files that
// killed imports, restores, splits and backups left behind.
#include "api/data_folder_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "config/secure_config.h"
#include "services/storage/database.h"
#include "support/small_disk.h"
#include "support/test_support.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

struct StartRow {
  const char* what;
  std::vector<std::pair<std::string, std::string>> data_files;    // name, content
  std::vector<std::pair<std::string, std::string>> backup_files;  // name, content
  bool real_database;                                             // invoices.db is a store
  bool refused;
  std::vector<std::string> removed;  // names expected gone afterwards
};

TEST(DataFolderStart, EachStartOnARealDataFolder) {
  const std::string backup = "nubelia_backup_20260301_101500.nbk";
  const std::vector<StartRow> rows = {
      {"no database yet: a new store", {}, {}, false, false, {}},
      {"a store", {}, {}, true, false, {}},
      {"an empty database file", {{"invoices.db", ""}}, {{backup, "enc"}}, false, true, {}},
      {"a file that is no database", {{"invoices.db", "PK\x03\x04 zip"}}, {}, false, true, {}},
      {"a killed import, restore and backup",
       {{".invoices.db.import-Zx81Qa", "copy"},
        {".invoices.db.import-Zx81Qa-wal", "log"},
        {".invoices.db.import-Zx81Qa-shm", "index"},
        {".invoices.db.restore-0aB9cD", "plain"},
        {".invoices_archive_.archive-copy-k2L3m4", "copy"},
        {"invoices_12_01_2026_09_00_00.db", "kept copy"},
        {"notes.txt", "mine"}},
       {{"." + backup + ".Qw12Er", "half"}, {backup, "enc"}, {".other.nbk.Qw12Er", "not ours"}},
       true,
       false,
       {".invoices.db.import-Zx81Qa", ".invoices.db.import-Zx81Qa-wal", ".invoices.db.import-Zx81Qa-shm",
        ".invoices.db.restore-0aB9cD", ".invoices_archive_.archive-copy-k2L3m4", "." + backup + ".Qw12Er"}},
      {"work files beside a refused database stay",
       {{"invoices.db", ""}, {".invoices.db.import-Zx81Qa", "copy"}},
       {},
       false,
       true,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path backups = dir / "backups";
    fs::create_directories(data);
    fs::create_directories(backups);
    const fs::path db = data / "invoices.db";
    if (row.real_database) {
      Database store(db.string());
    }
    for (const auto& [name, content] : row.data_files) test::write_file(data / name, content);
    for (const auto& [name, content] : row.backup_files) test::write_file(backups / name, content);
    std::vector<std::string> before = test::files_below(dir.path());

    if (row.refused) {
      try {
        open_data_folder(db, backups);
        ADD_FAILURE() << "the start went on";
      } catch (const DatabaseFileRefused& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find(db.string()), std::string::npos) << text;
        EXPECT_NE(text.find("restore a backup"), std::string::npos) << text;
        EXPECT_NE(text.find("import"), std::string::npos) << text;
        EXPECT_NE(text.find(backups.string()), std::string::npos) << text;
      }
      // Nothing written but the lock file; the folder is free again.
      std::vector<std::string> after = test::files_below(dir.path());
      std::erase(after, (data / kDataFolderLockName).string());
      EXPECT_EQ(after, before);
      for (const auto& [name, content] : row.data_files) EXPECT_EQ(test::read_file(data / name), content) << name;
      EXPECT_FALSE(DataFolderLock::held_here(data));
      continue;
    }
    DataFolderStart start = open_data_folder(db, backups);
    EXPECT_TRUE(DataFolderLock::held_here(data));
    std::vector<std::string> removed;
    for (const auto& p : start.removed) removed.push_back(p.filename().string());
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected = row.removed;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const auto& name : row.removed) {
      EXPECT_FALSE(fs::exists(data / name) || fs::exists(backups / name)) << name;
      std::erase(before, (data / name).string());
      std::erase(before, (backups / name).string());
    }
    before.push_back((data / kDataFolderLockName).string());
    std::sort(before.begin(), before.end());
    EXPECT_EQ(test::files_below(dir.path()), before);
    // No new store was laid down by the start itself.
    EXPECT_EQ(fs::exists(db), row.real_database);
  }
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A settings writer killed mid-write leaves its work file (the whole settings, passwords
// included); the next start removes it, and only the settings store's own work files, also
// beside the file that a linked settings file names.
TEST(DataFolderStart, SettingsWorkFilesOfAKilledWriterAreRemoved) {
  test::TempDir dir;
  const fs::path settings = dir / "secure_config.json";
  const fs::path data = dir / "data";
  fs::create_directories(data);
  // A writer that saves without a pause, stopped again and again until it is caught inside
  // a write (its work file there), and then killed.
  const std::string secret(1 << 20, 's');
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    SecureConfig config(settings.string(), nullptr);
    const char go = 'y';
    if (::write(ready[1], &go, 1) != 1) ::_exit(2);
    for (int n = 0;; ++n) config.set("certificate_password", secret + std::to_string(n));
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  const auto caught = [&] {
    for (const auto& name : names_in(dir.path())) {
      if (name.rfind(".secure_config.json.", 0) == 0) return true;
    }
    return false;
  };
  bool left = false;
  for (int look = 0; look < 100000 && !left; ++look) {
    ::kill(child, SIGSTOP);
    int stopped = 0;
    ::waitpid(child, &stopped, WUNTRACED);  // stopped for sure before the folder is looked at
    left = caught();
    if (!left) ::kill(child, SIGCONT);
    ::usleep(static_cast<useconds_t>(look % 7) * 100);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(left) << "the writer was never caught inside a write";

  // Beside them: names that are not the store's work files, and a linked settings file's.
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  for (const char* name : {".secure_config.json.bak", ".secure_config.json.Zx81Q", "secure_config.json.Zx81Qa",
                           ".other.json.Zx81Qa", ".secure_config.json.unreadable-20260101-101010"}) {
    test::write_file(dir / name, "not ours");
  }
  test::write_file(elsewhere / "mine.json", "{}");
  test::write_file(elsewhere / ".mine.json.Ab12Cd", "half");
  const fs::path linked = dir / "linked" / "secure_config.json";
  fs::create_directories(linked.parent_path());
  fs::create_symlink(elsewhere / "mine.json", linked);

  std::vector<std::string> kept = {".other.json.Zx81Qa",
                                   ".secure_config.json.Zx81Q",
                                   ".secure_config.json.bak",
                                   ".secure_config.json.unreadable-20260101-101010",
                                   "data",
                                   "elsewhere",
                                   "linked",
                                   "secure_config.json.Zx81Qa"};
  // The kill may have come before the first write ended.
  const bool saved = fs::exists(settings);
  if (saved) kept.insert(kept.end() - 1, "secure_config.json");
  {
    const DataFolderStart start = open_data_folder(data / "invoices.db", dir / "backups", {}, settings);
    EXPECT_FALSE(start.removed.empty());
    EXPECT_EQ(names_in(dir.path()), kept);
  }
  {
    const DataFolderStart start = open_data_folder(data / "invoices.db", dir / "backups", {}, linked);
    ASSERT_EQ(start.removed.size(), 1u);
    EXPECT_EQ(start.removed[0].filename(), ".mine.json.Ab12Cd");
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"mine.json"});
    EXPECT_EQ(names_in(dir.path()), kept);
  }
  // The settings the killed writer saved last are whole.
  if (saved) {
    SecureConfig config(settings.string(), nullptr);
    EXPECT_FALSE(config.load_problem().has_value());
    EXPECT_EQ(config.get("certificate_password", "").get<std::string>().rfind(secret, 0), 0u);
  }
}

// The lock call of a file system that refuses locks, with the error it answers.
int lock_error = 0;
int refused_lock(int, int) {
  errno = lock_error;
  return -1;
}

// A folder that cannot be locked ends the start with a message that names the folder and
// says why, before anything else is done there; another process is not waited for.
TEST(DataFolderStart, AFolderThatCannotBeLockedIsRefusedWithItsReason) {
  struct Row {
    const char* what;
    int error;  // the lock call's; 0: a read-only disk instead
    const char* reason;
  };
  const std::vector<Row> rows = {
      {"no locks (ENOLCK)", ENOLCK,
       "the file system offers no locks; one process per data folder cannot be guaranteed there"},
      {"no locks (EOPNOTSUPP)", EOPNOTSUPP, "the file system offers no locks"},
      {"an input/output error", EIO, "locking it failed (Input/output error)"},
      {"a read-only disk", 0, "cannot be opened (Read-only file system)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data);
    test::write_file(data / ".invoices.db.import-Zx81Qa", "copy");
    std::unique_ptr<test::SmallDisk> disk;
    if (row.error) {
      lock_error = row.error;
      set_folder_lock_call(refused_lock);
    } else {
      disk = std::make_unique<test::SmallDisk>(data, 1 << 20);
      if (!disk->mounted()) {
        GTEST_LOG_(INFO) << "skipped: " << disk->why_not();
        continue;
      }
      test::write_file(data / ".invoices.db.import-Zx81Qa", "copy");
      disk->set_read_only(true);
    }
    const auto before = test::files_below(dir.path());
    try {
      open_data_folder(data / "invoices.db", dir / "backups", std::chrono::seconds(5));
      ADD_FAILURE() << "the start went on";
    } catch (const DataFolderUnlockable& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("The data folder " + fs::weakly_canonical(data).string() + " cannot be used"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(row.reason), std::string::npos) << text;
    }
    set_folder_lock_call(nullptr);
    EXPECT_FALSE(DataFolderLock::held_here(data));
    // Nothing swept, nothing made but the lock file (as when another process holds it).
    std::vector<std::string> after = test::files_below(dir.path());
    std::erase(after, (data / kDataFolderLockName).string());
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace nubelia::api
