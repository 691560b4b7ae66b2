// The start's first step on a real data folder: the folder's lock, the refusal of a
// database file that exists but cannot be a store, and the removal of the work files that
// killed imports, restores, splits and backups left behind.
#include "api/data_folder_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "services/storage/database.h"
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

}  // namespace
}  // namespace nubelia::api
