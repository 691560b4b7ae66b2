// The database file's own guards: a file at the store's path that is empty or no database
// is never taken for a new store (nor written), killed operations' work files are told
// apart from everything else, and a replaced store's lost invoices and numbers are named.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "services/storage/store_error.h"
#include "support/test_support.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct FaultRow {
  const char* what;
  bool folder;          // a folder at the path
  std::string content;  // the file's bytes (no file when empty and `present` is false)
  bool present;
  DatabaseFileFault fault;
};

TEST(DatabaseFileGuard, AnEmptyOrForeignFileIsNeverTakenForANewStore) {
  const std::vector<FaultRow> rows = {
      {"missing", false, "", false, DatabaseFileFault::none},
      {"zero bytes", false, "", true, DatabaseFileFault::empty},
      {"text", false, "invoice 1\n", true, DatabaseFileFault::not_a_database},
      {"a header cut short", false, std::string("SQLite form", 11), true, DatabaseFileFault::not_a_database},
      {"zeros", false, std::string(4096, '\0'), true, DatabaseFileFault::not_a_database},
      {"a folder", true, "", true, DatabaseFileFault::not_a_file},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path db = dir / "invoices.db";
    if (row.folder) {
      fs::create_directory(db);
    } else if (row.present) {
      test::write_file(db, row.content);
      // What a crash can leave beside it: SQLite would drop this log for an empty file.
      test::write_file(dir / "invoices.db-wal", "not to be lost");
    }
    const std::vector<std::string> before = test::files_below(dir.path());
    EXPECT_EQ(database_file_fault(db), row.fault);
    if (row.fault == DatabaseFileFault::none) {
      EXPECT_NO_THROW(Database{db.string()});
      continue;
    }
    try {
      Database store(db.string());
      ADD_FAILURE() << "the store opened";
    } catch (const StoreError& e) {
      EXPECT_EQ(e.code(), StoreErrorCode::corrupt);
      EXPECT_NE(std::string(e.what()).find(db.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("left as it is"), std::string::npos) << e.what();
    }
    EXPECT_EQ(test::files_below(dir.path()), before);
    if (!row.folder) {
      EXPECT_EQ(test::read_file(db), row.content);
    }
  }
}

TEST(DatabaseFileGuard, OnlyKilledOperationsWorkFilesAreRemoved) {
  TempDir dir;
  fs::create_directory(dir / "data");
  const fs::path db = dir / "data" / "invoices.db";
  { Database store(db.string()); }
  const std::vector<std::string> stale = {
      ".invoices.db.import-Ab3dE9",  ".invoices.db.import-Ab3dE9-wal", ".invoices.db.import-Ab3dE9-shm",
      ".invoices.db.restore-x1Y2z3", ".invoices.db.split-QQQQQQ",      ".invoices.db.split-QQQQQQ-journal",
      ".invoices.db.backup-k9Lm0P",  ".invoices.db.backup-k9Lm0P-wal",
  };
  const std::vector<std::string> kept = {
      ".nubelia.lock",
      "invoices.db-wal",
      "invoices_archive_20260101_000000.db",
      "invoices_01_02_2026_10_00_00.db",
      ".invoices.db.import-short",       // not six characters after the mark
      ".invoices.db.import-Ab3dE9.bak",  // something after the random part
      ".invoices.db.import-Ab3d_9",      // not a character mkstemp writes
      ".other.db.import-Ab3dE9",         // another file's
      ".invoices.db.export-Ab3dE9",      // no mark of ours
      "notes.txt",
  };
  for (const auto& name : stale) test::write_file(dir / "data" / name, "x");
  for (const auto& name : kept) test::write_file(dir / "data" / name, "x");

  const std::vector<fs::path> removed = remove_stale_database_work_files(db);
  EXPECT_EQ(removed.size(), stale.size());
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / "data" / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / "data" / name)) << name;
  EXPECT_TRUE(fs::exists(db));
}

// The invoices of a store as (issuer, series, number, type) rows.
struct StoredRow {
  const char* nif;
  const char* series;
  const char* number;
  const char* type;
};

void write_store(const fs::path& path, const std::vector<StoredRow>& rows) {
  { Database store(path.string()); }
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
  int k = 0;
  for (const auto& r : rows) {
    SQLite::Statement q(db,
                        "INSERT INTO invoices (issuer_nif, invoice_series, invoice_number, full_invoice_number, "
                        "invoice_type, hash_value) VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, r.nif);
    q.bind(2, r.series);
    q.bind(3, r.number);
    q.bind(4, std::string(r.series) + "-" + r.number);
    q.bind(5, r.type);
    q.bind(6, std::string(64, static_cast<char>('a' + k++)));
    q.exec();
  }
}

TEST(DatabaseFileGuard, AReplacedStoreNamesWhatTheNewOneLacks) {
  struct Row {
    const char* what;
    std::vector<StoredRow> replaced;
    std::vector<StoredRow> fresh;
    std::int64_t missing;
    Json series;
  };
  const std::vector<Row> rows = {
      {"the same records", {{"B1", "F", "000001", "F1"}}, {{"B1", "F", "000001", "F1"}}, 0, Json::array()},
      {"an older copy",
       {{"B1", "F", "000001", "F1"}, {"B1", "F", "000002", "F1"}, {"B1", "F", "000003", "F1"}},
       {{"B1", "F", "000001", "F1"}},
       2,
       Json::array({{{"series", "F"}, {"replaced_last_number", "F-000003"}, {"new_last_number", "F-000001"}}})},
      {"a series the new store never had",
       {{"B1", "F", "000001", "F1"}, {"B1", "R", "000004", "R1"}},
       {{"B1", "F", "000001", "F1"}},
       1,
       Json::array({{{"series", "R"}, {"replaced_last_number", "R-000004"}, {"new_last_number", nullptr}}})},
      {"the same number of another issuer",
       {{"B1", "F", "000001", "F1"}, {"B2", "F", "000001", "F1"}},
       {{"B1", "F", "000001", "F1"}},
       1,
       Json::array()},
      {"a seed holds a number but is no invoice",
       {{"B1", "F", "000009", "SEED"}},
       {{"B1", "F", "000002", "F1"}},
       0,
       Json::array({{{"series", "F"}, {"replaced_last_number", "F-000009"}, {"new_last_number", "F-000002"}}})},
      {"a newer store",
       {{"B1", "F", "000001", "F1"}},
       {{"B1", "F", "000001", "F1"}, {"B1", "F", "000002", "F1"}},
       0,
       Json::array()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    write_store(dir / "replaced.db", row.replaced);
    write_store(dir / "new.db", row.fresh);
    const StoreLoss loss = compare_replaced_store((dir / "replaced.db").string(), (dir / "new.db").string());
    EXPECT_EQ(loss.to_dict(), (Json{{"missing_invoices", row.missing}, {"series", row.series}}));
    EXPECT_EQ(loss.empty(), row.missing == 0 && row.series.empty());
    if (!loss.empty()) {
      EXPECT_NE(loss.text().find(std::to_string(row.missing) + " invoice"), std::string::npos) << loss.text();
      for (const auto& s : row.series)
        EXPECT_NE(loss.text().find(s["replaced_last_number"].get<std::string>()), std::string::npos) << loss.text();
    }
  }
}

}  // namespace
}  // namespace nubelia
