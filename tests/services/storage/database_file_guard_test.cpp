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

// The invoices of a store as (issuer, series, number, type) rows, each with a fingerprint
// of its own unless one is given: the same row in two stores holds the same one.
struct StoredRow {
  const char* nif;
  const char* series;
  const char* number;
  const char* type;
  const char* hash = nullptr;
};

std::string hash_of(const StoredRow& r) {
  return r.hash ? std::string(r.hash) : std::string(r.nif) + r.series + r.number + std::string(48, 'a');
}

void write_store(const fs::path& path, const std::vector<StoredRow>& rows) {
  { Database store(path.string()); }
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
  for (const auto& r : rows) {
    SQLite::Statement q(db,
                        "INSERT INTO invoices (issuer_nif, invoice_series, invoice_number, full_invoice_number, "
                        "invoice_type, hash_value) VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, r.nif);
    q.bind(2, r.series);
    q.bind(3, r.number);
    q.bind(4, std::string(r.series) + "-" + r.number);
    q.bind(5, r.type);
    q.bind(6, hash_of(r));
    q.exec();
  }
}

// What the answer names of a lacking invoice: the replaced store's row, and whether the new
// store holds another record under its number.
Json lacking(const StoredRow& r, bool number_taken) {
  return Json{{"full_invoice_number", std::string(r.series) + "-" + r.number},
              {"issuer_nif", r.nif},
              {"hash_value", hash_of(r)},
              {"number_taken", number_taken}};
}

TEST(DatabaseFileGuard, AReplacedStoreNamesWhatTheNewOneLacks) {
  const StoredRow f1{"B1", "F", "000001", "F1"}, f2{"B1", "F", "000002", "F1"}, f3{"B1", "F", "000003", "F1"};
  const StoredRow r4{"B1", "R", "000004", "R1"}, other_f1{"B2", "F", "000001", "F1"};
  // A copy that went on apart: its own record under the replaced store's number.
  const StoredRow apart_f2{"B1", "F", "000002", "F1", "copy's own record"};
  const std::string f1_hash = hash_of(f1);
  struct Row {
    const char* what;
    std::vector<StoredRow> replaced;
    std::vector<StoredRow> fresh;
    Json invoices;  // the lacking invoices named
    Json series;
  };
  const std::vector<Row> rows = {
      {"the same records", {f1}, {f1}, Json::array(), Json::array()},
      {"an older copy",
       {f1, f2, f3},
       {f1},
       Json::array({lacking(f2, false), lacking(f3, false)}),
       Json::array({{{"series", "F"}, {"replaced_last_number", "F-000003"}, {"new_last_number", "F-000001"}}})},
      {"a series the new store never had",
       {f1, r4},
       {f1},
       Json::array({lacking(r4, false)}),
       Json::array({{{"series", "R"}, {"replaced_last_number", "R-000004"}, {"new_last_number", nullptr}}})},
      {"the same number of another issuer",
       {f1, other_f1},
       {f1},
       Json::array({lacking(other_f1, false)}),
       Json::array()},
      {"a seed holds a number but is no invoice",
       {{"B1", "F", "000009", "SEED"}},
       {f2},
       Json::array(),
       Json::array({{{"series", "F"}, {"replaced_last_number", "F-000009"}, {"new_last_number", "F-000002"}}})},
      {"a seed under the number holds no record",
       {f1, f2},
       {f1, {"B1", "F", "000002", "SEED"}},
       Json::array({lacking(f2, false)}),
       Json::array()},
      {"a newer store", {f1}, {f1, f2}, Json::array(), Json::array()},
      {"a copy that went on apart: another record under the number",
       {f1, f2},
       {f1, apart_f2, f3},
       Json::array({lacking(f2, true)}),
       Json::array()},
      {"the same record under another issuer",
       {f1},
       {{"B2", "F", "000001", "F1", f1_hash.c_str()}},
       Json::array({lacking(f1, false)}),
       Json::array()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    write_store(dir / "replaced.db", row.replaced);
    write_store(dir / "new.db", row.fresh);
    StoreLoss loss = compare_replaced_store((dir / "replaced.db").string(), (dir / "new.db").string());
    const auto missing = static_cast<std::int64_t>(row.invoices.size());
    EXPECT_EQ(
        loss.to_dict(),
        (Json{
            {"missing_invoices", missing}, {"invoices", row.invoices}, {"kept_in", nullptr}, {"series", row.series}}));
    EXPECT_EQ(loss.empty(), missing == 0 && row.series.empty());
    if (loss.empty()) continue;
    loss.kept_in = (dir / "kept.db").string();
    EXPECT_EQ(loss.to_dict()["kept_in"], loss.kept_in);
    const std::string text = loss.text();
    EXPECT_NE(text.find(std::to_string(missing) + " invoice"), std::string::npos) << text;
    for (const auto& i : row.invoices) {
      EXPECT_NE(text.find(i["full_invoice_number"].get<std::string>() + " of " + i["issuer_nif"].get<std::string>()),
                std::string::npos)
          << text;
    }
    if (missing > 0) {
      EXPECT_NE(text.find(loss.kept_in), std::string::npos) << text;
    }
    for (const auto& s : row.series)
      EXPECT_NE(text.find(s["replaced_last_number"].get<std::string>()), std::string::npos) << text;
  }
}

// However many invoices are lacking, the count is theirs and the answer names the first
// ones, oldest first; the sentence names fewer and says how many more.
TEST(DatabaseFileGuard, ManyLackingInvoicesAreCountedWholeAndNamedInPart) {
  TempDir dir;
  std::vector<std::string> numbers;
  std::vector<StoredRow> replaced;
  for (int n = 1; n <= 250; ++n) numbers.push_back(std::to_string(100000 + n));
  for (const auto& n : numbers) replaced.push_back({"B1", "F", n.c_str(), "F1"});
  write_store(dir / "replaced.db", replaced);
  write_store(dir / "new.db", {});
  const StoreLoss loss = compare_replaced_store((dir / "replaced.db").string(), (dir / "new.db").string());
  EXPECT_EQ(loss.missing_invoices, 250);
  ASSERT_EQ(loss.invoices.size(), kListedLackingInvoices);
  EXPECT_EQ(loss.invoices.front().number, "F-100001");
  EXPECT_EQ(loss.invoices.back().number, "F-" + std::to_string(100000 + kListedLackingInvoices));
  const std::string text = loss.text();
  EXPECT_NE(text.find("F-100010 of B1; and 240 more"), std::string::npos) << text;
  EXPECT_EQ(text.find("F-100011"), std::string::npos) << text;
}

}  // namespace
}  // namespace nubelia
