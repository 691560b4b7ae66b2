// The data screen through the dispatcher: database import over the live file, CSV export,
// seed repair and the pickers.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "api/methods/database_methods.h"
#include "bridge_fixture.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "services/invoicing/issuer_repository.h"
#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "services/storage/storage_records.h"
#include "services/storage/storage_service.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// Builds a 64-character fingerprint from one repeated character, so each seed can be recognised in
// a query. The tests pass small letters and look for capitals: a seed given hex_hash('a') is found
// in the store as hex_hash('A').
std::string hex_hash(char c) { return std::string(64, c); }

// Fixture for the tests that send page calls by name with call() and then judge the result from
// outside, by reading the live file, its folder or the exported files directly. A test that goes
// on to use store() after an import also shows that the running service carries on with the new
// file.
class DatabaseApi : public BridgePageTest {
 protected:
  // Asks the running storage for its path at each call and does not need the file to exist, so it
  // still answers after a test has removed the live file.
  fs::path live() const { return fs::path(api_->storage()->database().path()); }

  // Whole file content, for comparing before and after. A refused import is held to byte equality,
  // which also catches changes that row counts would not show.
  std::string bytes(const fs::path& p) const { return read_database_bytes(p.string()); }

  // Safety copies the imports left beside the live file.
  std::vector<std::string> safety_copies() const {
    // A copy is any entry in the live folder whose name starts with "invoices_", other than the
    // live file's own name. The chosen source files are in another folder and are not counted.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(live().parent_path())) {
      const auto name = e.path().filename().string();
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // "my_invoices_1.db" would not pass.
      if (name.rfind("invoices_", 0) == 0 && name != live().filename().string()) out.push_back(name);
    }
    // The order in which a directory is listed is unspecified, so the names are sorted to give a
    // stable result.
    std::sort(out.begin(), out.end());
    return out;
  }

  // A database of this application at `path` with one seed of `nif`.
  void make_app_database(const fs::path& path, const std::string& nif) {
    // The service creates the file with the current layout and is destroyed at the closing brace,
    // so a caller can open the file with a plain SQLite connection straight afterwards.
    StorageService other(path.string());
    other.numbering().import_hash_seed("Z", hex_hash('e'), "Z9", "01-01-2025", nif);
  }

  // Returns the first column of the first row, so it serves for any query with one integer as its
  // result, not only for count(*). It opens a new read-only connection each time, so after an
  // import it reads the file that is now at that path and not a replaced one. A query that fails
  // or gives no row throws and fails the test.
  std::int64_t count(const fs::path& db, const std::string& sql) {
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    return d.execAndGet(sql).getInt64();
  }

  // Holds the files a test offers as import sources. It lies outside the folders an export may
  // write to by itself, which the export refusal test depends on.
  TempDir files_;
};

TEST_F(DatabaseApi, ImportReplacesTheLiveFileAndLogsTheRestoreInTheImportedDatabase) {
  api_->secure_config()->set("verifactu_mode", "local_compliance");
  IssuerRepository issuers(share_store(api_->storage(), &StorageService::issuers), api_->secure_config());
  ASSERT_TRUE(issuers.add({{"nif", "B12345674"}, {"name", "Taller"}, {"address", "Calle Mayor 1"}}).ok());
  ASSERT_TRUE(issuers.set_active("B12345674"));
  // The other database: a copy of this one (same active issuer) with a seed of its own.
  const fs::path source = files_ / "other.db";
  {
    // VACUUM INTO writes a complete, consistent copy through SQLite and needs only read access to
    // the original. It is taken before the seed of B11111111 is added below, so that chain exists
    // only in the store about to be replaced.
    SQLite::Database db(live().string(), SQLite::OPEN_READONLY);
    db.exec("VACUUM INTO '" + source.string() + "'");
  }
  // The temporary service is gone at the end of this statement, which releases the file before the
  // next statement edits it with a connection of its own.
  StorageService(source.string()).numbering().import_hash_seed("Z", hex_hash('e'), "Z9", "01-01-2025", "B22222222");
  // A row count that is not the file's rows': the imported file counts its own.
  SQLite::Database(source.string(), SQLite::OPEN_READWRITE).exec("UPDATE invoice_row_count SET total = 99");
  store().numbering().import_hash_seed("A", hex_hash('a'), "A1", "01-01-2025", "B11111111");
  const std::string before = bytes(live());
  ::chmod(source.c_str(), 0644);

  // The blanks around the path are part of the test: the import must trim them, and the restore
  // entry checked further down holds the path without them.
  const Json answer = call("import_database", Json::array({"  " + source.string() + " "}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // Compared as a list, so the order of the keys counts as well as their presence.
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "backup_name", "requires_restart", "replaced_store_lacks",
                                                       "carried_over", "warning"}));
  EXPECT_EQ(answer["requires_restart"], true);
  // A bare file name, not a path: it has to be joined to the live file's folder. The optional last
  // group of the pattern is the counter used when a name is already taken.
  const std::string kept = answer["backup_name"];
  // Day, month, year, then the time of day: the year keeps copies of different years apart.
  EXPECT_TRUE(std::regex_match(kept, std::regex(R"(invoices_\d\d_\d\d_\d{4}_\d\d_\d\d_\d\d(_\d+)?\.db)"))) << kept;
  // The safety copy is the complete previous file, byte for byte, including the B11111111 seed
  // that the imported file lacked.
  EXPECT_EQ(bytes(live().parent_path() / kept), before);
  EXPECT_EQ(count(live(), "SELECT count(*) FROM invoices WHERE issuer_nif = 'B22222222'"), 1);
  // The source claimed a total of 99, so equality here means the count was made again from the
  // rows and not taken over with the file.
  EXPECT_EQ(count(live(), "SELECT total FROM invoice_row_count"), count(live(), "SELECT count(*) FROM invoices"));
  // The replaced store's chain of B11111111 goes on in the imported one from its tail.
  EXPECT_EQ(count(live(),
                  "SELECT count(*) FROM invoices WHERE issuer_nif = 'B11111111' AND invoice_type = 'SEED' "
                  "AND json_extract(invoice_data, '$.imported_from') = 'database_import' AND hash_value = '" +
                      hex_hash('A') + "'"),
            1);
  // The tail is written as the seed's series and number run together: series "A" with number "A1"
  // gives "AA1". Only the chain that the imported file lacked is listed.
  EXPECT_EQ(answer["carried_over"]["chains"],
            Json::array({{{"issuer_nif", "B11111111"}, {"chain", "invoices"}, {"goes_on_after", "AA1"}}}));
  // The source was given mode 0644, so owner-only access shows that the import sets the
  // permissions itself and does not inherit them from the chosen file.
  EXPECT_EQ(fs::status(live()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // SQLite may take a journal of this name as belonging to the database beside it and roll it back
  // into that file, so none may be left next to a newly placed one.
  EXPECT_FALSE(fs::exists(live().string() + "-journal"));

  // Opened after the import, so this reads the imported database. The entry has to be there,
  // because the replaced file was set aside as it stood before the import.
  SQLite::Database db(live().string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT event_detail FROM eventos WHERE event_type = 'RESTAURACION_COPIA'");
  ASSERT_TRUE(q.executeStep()) << "no restore entry in the imported database";
  const Json detail = Json::parse(q.getColumn(0).getString());
  EXPECT_EQ(detail, (Json{{"source_path", source.string()}, {"backup_of_previous", kept}}));

  // A second import in the same second keeps the first safety copy: a counter follows.
  const Json again = call("import_database", Json::array({source.string()}));
  ASSERT_EQ(again["ok"], true) << again.dump();
  // Two copies are expected whether or not the clock moved on between the imports: the names
  // differ by their time or else by the counter. The byte comparison that follows shows the first
  // copy was not overwritten.
  EXPECT_EQ(safety_copies().size(), 2u);
  EXPECT_EQ(bytes(live().parent_path() / kept), before);
}

// An older copy goes in as asked, and the answer and the log say which invoices and numbers
// the replaced database held that it lacks; those numbers stay used, and each series goes
// on after them.
TEST_F(DatabaseApi, ImportOfAnOlderDatabaseNamesWhatTheReplacedOneHeld) {
  // Inserts a row with plain SQL instead of issuing an invoice, so the test chooses the number and
  // fingerprint itself. For ("F2026", 3) the number is "000003", the full number "F2026-000003"
  // and the fingerprint 64 times 'd' followed by "F2026". The added series keeps F2026 1 and R2026
  // 1 from sharing a fingerprint.
  const auto add_invoice = [&](const std::string& series, int number) {
    auto db = store().database().connect();
    SQLite::Statement q(db,
                        "INSERT INTO invoices (issuer_nif, invoice_series, invoice_number, full_invoice_number, "
                        "invoice_type, hash_value) VALUES ('B12345674', ?, ?, ?, 'F1', ?)");
    const std::string text = storage_detail::pad_number(number);
    q.bind(1, series);
    q.bind(2, text);
    q.bind(3, series + "-" + text);
    q.bind(4, hex_hash(static_cast<char>('a' + number)) + series);
    q.exec();
  };
  // These two invoices are written before the copy is made and so exist in both files. The four
  // added after it, F2026 3 to 5 and R2026 1, exist only in the live one and are what the import
  // has to report.
  add_invoice("F2026", 1);
  add_invoice("F2026", 2);
  const fs::path older = files_ / "older.db";
  {
    SQLite::Database db(live().string(), SQLite::OPEN_READONLY);
    db.exec("VACUUM INTO '" + older.string() + "'");
  }
  // A copy from before the rows were counted.
  SQLite::Database(older.string(), SQLite::OPEN_READWRITE)
      .exec("DROP TRIGGER invoice_row_added; DROP TRIGGER invoice_row_removed; DROP TABLE invoice_row_count");
  for (int n = 3; n <= 5; ++n) add_invoice("F2026", n);
  add_invoice("R2026", 1);

  // Created before the call, since the warning line is written while the import runs.
  LogCapture log("api.database_methods");
  const Json answer = call("import_database", Json::array({older.string()}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The older file arrives without the count table and its triggers, so the import has to create
  // them and fill in the total for the rows already present.
  EXPECT_EQ(count(live(), "SELECT total FROM invoice_row_count"), count(live(), "SELECT count(*) FROM invoices"));
  // Rebuilds the expected entry with the same formula as add_invoice, so the two must be changed
  // together. The older copy holds only F2026 1 and 2, so none of the four missing numbers is in
  // use there and number_taken is false.
  const auto lacking = [&](const std::string& series, int number) {
    const std::string text = storage_detail::pad_number(number);
    return Json{{"full_invoice_number", series + "-" + text},
                {"issuer_nif", "B12345674"},
                {"hash_value", hex_hash(static_cast<char>('a' + number)) + series},
                {"number_taken", false}};
  };
  // F2026 falls back from 5 to 2, which gives a last number on both sides. The older copy has no
  // R2026 invoice at all, so the new last number of that series is null and not an empty text.
  EXPECT_EQ(
      answer["replaced_store_lacks"],
      (Json{{"missing_invoices", 4},
            {"invoices",
             Json::array({lacking("F2026", 3), lacking("F2026", 4), lacking("F2026", 5), lacking("R2026", 1)})},
            {"kept_in", (live().parent_path() / answer["backup_name"].get<std::string>()).string()},
            {"series",
             Json::array(
                 {{{"series", "F2026"}, {"replaced_last_number", "F2026-000005"}, {"new_last_number", "F2026-000002"}},
                  {{"series", "R2026"}, {"replaced_last_number", "R2026-000001"}, {"new_last_number", nullptr}}})}}));
  // The default turns a missing warning into an empty text, so the checks below fail with a
  // readable message instead of an exception.
  const std::string warning = answer.value("warning", "");
  for (const char* part :
       {"4 invoices", "F2026-000005", "F2026-000002", "R2026-000001", "series F2026 of B12345674 after F2026-000005"})
    EXPECT_NE(warning.find(part), std::string::npos) << part << " in " << warning;
  // This wording must stay out of the warning here, in line with number_taken being false for
  // every missing invoice.
  EXPECT_EQ(warning.find("already issued"), std::string::npos) << warning;
  EXPECT_EQ(answer["carried_over"]["series"],
            Json::array({{{"issuer_nif", "B12345674"}, {"series", "F2026"}, {"goes_on_after", "F2026-000005"}},
                         {{"issuer_nif", "B12345674"}, {"series", "R2026"}, {"goes_on_after", "R2026-000001"}}}));
  // The newest F2026 invoice in the live file is now number 2, yet the next number is 6, because
  // the series goes on after the replaced store's 5. R2026 likewise goes on to 2 although the
  // imported file never held an invoice of it. Without this, numbers already given out would be
  // given out again.
  EXPECT_EQ(store().numbering().get_next_invoice_number(2026, "F1", "F2026").number, "000006");
  EXPECT_EQ(store().numbering().get_next_invoice_number(2026, "R1", "R2026").number, "000002");
  const auto lines = log.lines();
  // Looks for one line that is a warning and also contains the answer's complete text, so the log
  // and the page cannot tell different stories.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind("warning - ", 0) == 0 && l.find(warning) != std::string::npos;
  })) << "no warning line with the answer's text";
  // The import went through: the older file is live, the newer one kept beside it.
  EXPECT_EQ(count(live(), "SELECT count(*) FROM invoices WHERE invoice_type != 'SEED'"), 2);
  // Six rows: F2026 1 to 5 and R2026 1. The replaced store had no seeds, so no filter by type is
  // needed here as it is for the live file above.
  EXPECT_EQ(count(live().parent_path() / answer["backup_name"].get<std::string>(), "SELECT count(*) FROM invoices"), 6);
}

// Runs every refused source against the same live store and compares the file's bytes after each
// one, so damage is reported under the row that caused it and not at the end. The seed gives the
// live file content that could be lost.
TEST_F(DatabaseApi, RefusedSourcesLeaveTheLiveDatabaseUntouched) {
  store().numbering().import_hash_seed("A", hex_hash('a'), "A1", "01-01-2025", "B11111111");
  const fs::path empty = files_ / "empty.db";
  // Leaves a file of zero bytes. SQLite opens such a file without complaint as a database with no
  // tables, so being able to open a file is not enough to accept it.
  std::ofstream(empty).close();
  const fs::path text = files_ / "notes.db";
  std::ofstream(text) << "not a database at all, just some words\n";
  const fs::path foreign = files_ / "foreign.db";
  {
    // A sound SQLite file that even has a table called invoices, but with other columns: the
    // table's name alone must not make it pass as this application's.
    SQLite::Database d(foreign.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    d.exec("CREATE TABLE invoices (id INTEGER PRIMARY KEY, amount REAL); INSERT INTO invoices VALUES (1, 2.5)");
  }
  const fs::path folder = files_ / "a_folder";
  fs::create_directory(folder);
  const std::string before = bytes(live());

  struct Row {
    const char* name;
    Json source;
    Json expected;  // exact answer; null: a failure with an error
  };
  // The first three rows expect an exact answer with a reason and no error text. The others leave
  // the expected value null, which asks only for a failure with a non-empty error, so the wording
  // of those messages may change freely.
  const std::vector<Row> rows = {
      {"null", nullptr, {{"ok", false}, {"reason", "no_source"}}},
      {"blanks", "   ", {{"ok", false}, {"reason", "no_source"}}},
      {"missing", (files_ / "nothing.db").string(), {{"ok", false}, {"reason", "source_not_found"}}},
      {"empty file", empty.string(), nullptr},
      {"text file", text.string(), nullptr},
      {"foreign sqlite", foreign.string(), nullptr},
      {"folder", folder.string(), nullptr},
      {"live file itself", live().string(), nullptr},
      {"not a text", 42, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json answer = call("import_database", Json::array({row.source}));
    if (row.expected.is_null()) {
      EXPECT_EQ(answer["ok"], false);
      // The error is read only once contains() has confirmed it, so an answer without one fails
      // the check instead of throwing on a null value.
      EXPECT_TRUE(answer.contains("error") && !answer["error"].get<std::string>().empty()) << answer.dump();
    } else {
      EXPECT_EQ(answer, row.expected);
    }
    EXPECT_EQ(bytes(live()), before);
    EXPECT_TRUE(safety_copies().empty());
  }
}

// A file of this application with something of its own added: code that would run inside
// every later write (triggers), or tables, columns, keys and indexes this version does not
// make. Each is refused and the live file stays as it was.
TEST_F(DatabaseApi, FilesWithForeignSchemaObjectsAreRefused) {
  // Gives the live store a row of its own issuer, while the offered files carry B22222222. The
  // final count shows that this row outlived all the refusals.
  store().numbering().import_hash_seed("A", hex_hash('a'), "A1", "01-01-2025", "B11111111");
  const std::string before = bytes(live());
  struct Row {
    const char* name;
    const char* sql;
    const char* named;  // what the refusal names
  };
  const std::vector<Row> rows = {
      {"trigger deleting the other invoices",
       "CREATE TRIGGER wipe AFTER INSERT ON invoices BEGIN DELETE FROM invoices WHERE id <> NEW.id; END",
       "trigger wipe"},
      {"trigger rewriting the recipient",
       "CREATE TRIGGER nif AFTER INSERT ON invoices BEGIN "
       "UPDATE invoices SET recipient_nif = 'B99999999' WHERE id = NEW.id; END",
       "trigger nif"},
      {"trigger refusing every issue",
       "CREATE TRIGGER stop BEFORE INSERT ON invoices BEGIN SELECT RAISE(ABORT, 'no'); END", "trigger stop"},
      {"trigger rewriting the previous fingerprint",
       "CREATE TRIGGER link AFTER INSERT ON invoices BEGIN "
       "UPDATE invoices SET previous_hash = 'X' WHERE id = NEW.id; END",
       "trigger link"},
      {"trigger on the events", "CREATE TRIGGER ev BEFORE INSERT ON eventos BEGIN SELECT 1; END", "trigger ev"},
      {"own trigger of the row count with other text",
       "DROP TRIGGER invoice_row_added; CREATE TRIGGER invoice_row_added AFTER INSERT ON invoices BEGIN "
       "DELETE FROM invoices WHERE id <> NEW.id; END",
       "trigger invoice_row_added"},
      {"view", "CREATE VIEW everything AS SELECT * FROM invoices", "view everything"},
      {"extra table", "CREATE TABLE notes (body TEXT)", "table notes"},
      {"extra column", "ALTER TABLE invoices ADD COLUMN note TEXT", "column note"},
      {"own column with another default",
       "ALTER TABLE invoices DROP COLUMN aeat_csv; "
       "ALTER TABLE invoices ADD COLUMN aeat_csv TEXT DEFAULT 'x'",
       "column aeat_csv"},
      {"extra index", "CREATE INDEX idx_extra ON invoices(recipient_nif)", "index idx_extra"},
      {"own index with other SQL", "DROP INDEX idx_issuer; CREATE UNIQUE INDEX idx_issuer ON invoices(issuer_nif)",
       "index idx_issuer"},
      {"own table with a check and a key of its own",
       "DROP TABLE event_chain_starts; CREATE TABLE event_chain_starts (issuer_nif TEXT PRIMARY KEY, "
       "hash_value TEXT NOT NULL CHECK (length(hash_value) = 1), UNIQUE (hash_value))",
       "constraint CHECK of event_chain_starts"},
      {"own table as a generated column",
       "DROP TABLE event_chain_starts; CREATE TABLE event_chain_starts (issuer_nif TEXT PRIMARY KEY, "
       "hash_value TEXT NOT NULL, h2 TEXT AS (upper(hash_value)))",
       "column h2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The file is named after the row, so no source starts with the changes of an earlier one.
    const fs::path source = files_ / (std::string(row.name) + ".db");
    make_app_database(source, "B22222222");
    {
      // One exec call runs all the statements in the text, which the rows that drop an object and
      // create it again rely on. The block then closes the connection before the import reads the
      // file.
      SQLite::Database d(source.string(), SQLite::OPEN_READWRITE);
      d.exec(row.sql);
    }
    const Json answer = call("import_database", Json::array({source.string()}));
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    const std::string error = answer.value("error", "");
    EXPECT_NE(error.find(row.named), std::string::npos) << error;
    EXPECT_EQ(bytes(live()), before);
    EXPECT_TRUE(safety_copies().empty());
  }
  // None but the store's own, which keep the row count.
  EXPECT_EQ(count(live(),
                  "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view') "
                  "AND name NOT IN ('invoice_row_added', 'invoice_row_removed')"),
            0);
  EXPECT_EQ(count(live(), "SELECT count(*) FROM invoices WHERE issuer_nif = 'B11111111'"), 1);
}

TEST_F(DatabaseApi, ImportWithoutALiveFileIsRefused) {
  const fs::path source = files_ / "other.db";
  make_app_database(source, "B22222222");
  // The storage service is still running and still knows its path, but the file is gone. With
  // nothing to set aside as a safety copy the import refuses, and it must not put the source in
  // the empty place either.
  fs::remove(live());
  EXPECT_EQ(call("import_database", Json::array({source.string()})),
            (Json{{"ok", false}, {"reason", "no_current_db"}}));
  EXPECT_FALSE(fs::exists(live()));
}

TEST_F(DatabaseApi, ImportBringsAnOlderLayoutUpToDate) {
  const fs::path source = files_ / "older.db";
  make_app_database(source, "B22222222");
  {
    SQLite::Database d(source.string(), SQLite::OPEN_READWRITE);
    // Takes away a column and a whole table to imitate an earlier layout. Lacking something is
    // treated differently from having something foreign: the missing parts are added during the
    // import, whereas additions are refused.
    d.exec("ALTER TABLE invoices DROP COLUMN aeat_csv");
    d.exec("DROP TABLE stock_movements");
  }
  const Json answer = call("import_database", Json::array({source.string()}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(count(live(), "SELECT count(*) FROM pragma_table_info('invoices') WHERE name = 'aeat_csv'"), 1);
  EXPECT_EQ(count(live(), "SELECT count(*) FROM sqlite_master WHERE name = 'stock_movements'"), 1);
  // The upgrade has to keep the rows as well as complete the layout.
  EXPECT_EQ(count(live(), "SELECT count(*) FROM invoices WHERE issuer_nif = 'B22222222'"), 1);
}

// The import tells the page each of its long steps on "import:progress", with the chosen
// file's pages: the copy (after each piece of it), the whole check of that image, the
// upgraded copy's own check, the replacement, and the end.
TEST_F(DatabaseApi, ImportTellsThePageItsStepsWithTheChosenFilesPages) {
  const fs::path source = files_ / "other.db";
  make_app_database(source, "B22222222");
  // Read before the import, because this page count is the total that every progress report must
  // carry, including those made after the file has been copied and upgraded.
  const std::int64_t pages = count(source, "PRAGMA page_count");
  ASSERT_EQ(call("import_database", Json::array({source.string()}))["ok"], true);
  std::vector<Json> told;
  for (const std::string& script : scripts_with("import:progress")) {
    // Cuts the JSON object out of the script text, from the first opening brace to the last
    // closing one. With braces at positions 20 and 60 it takes 60 - 20 + 1 = 41 characters. This
    // holds as long as the script has no other braces around the object.
    told.push_back(Json::parse(script.substr(script.find('{'), script.rfind('}') - script.find('{') + 1)));
  }
  const auto step = [pages](const char* name, std::int64_t done) {
    return Json{{"kind", "database"}, {"current", done}, {"total", pages}, {"step", name}};
  };
  Json last = step("done", pages);
  last["done"] = true;
  // The first copying report comes before any page is copied, the second after the only piece.
  // This source is small enough for one piece; a larger file would add reports between the two.
  // The list is compared whole, so extra, missing or reordered steps fail too.
  EXPECT_EQ(told, (std::vector<Json>{step("copying", 0), step("copying", pages), step("checking", pages),
                                     step("checking_copy", pages), step("replacing", pages), last}));
}

// An index whose entries disagree with its table passes SQLite's check of the pages'
// structure but not the whole check: the chosen file gets the whole one.
TEST_F(DatabaseApi, AChosenFileWhoseIndexDisagreesWithItsTableIsRefused) {
  const fs::path source = files_ / "other.db";
  make_app_database(source, "B22222222");
  {
    SQLite::Database d(source.string(), SQLite::OPEN_READWRITE);
    // Codes and names differ in both rows, so index entries made from the names cannot happen to
    // agree with the codes.
    d.exec("INSERT INTO products (code, name, price) VALUES ('P1', 'Tornillo', 1), ('P2', 'Tuerca', 2)");
  }
  // The index's entries are made from another column, then its text given back.
  const auto index_sql = [&](const std::string& sql) {
    // Each change of the text uses a connection of its own. SQLite reads the schema when a
    // connection first needs it and keeps the parsed form, so only a later connection works with
    // the edited text.
    SQLite::Database d(source.string(), SQLite::OPEN_READWRITE);
    // SQLite rejects direct updates of sqlite_master unless this setting is on.
    d.exec("PRAGMA writable_schema = ON");
    SQLite::Statement q(d, "UPDATE sqlite_master SET sql = ? WHERE name = 'idx_product_code'");
    q.bind(1, sql);
    q.exec();
  };
  const std::string own = [&] {
    SQLite::Database d(source.string(), SQLite::OPEN_READONLY);
    return d.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'idx_product_code'").getString();
  }();
  // The order of these three steps makes the mismatch. The index is first declared on the name
  // column, then REINDEX fills it with 'Tornillo' and 'Tuerca', and finally the original text says
  // again that it covers the codes. Restoring the text before REINDEX would leave a correct index
  // and nothing to detect.
  index_sql("CREATE INDEX idx_product_code ON products(name)");
  SQLite::Database(source.string(), SQLite::OPEN_READWRITE).exec("REINDEX idx_product_code");
  index_sql(own);
  {
    SQLite::Database d(source.string(), SQLite::OPEN_READONLY);
    // Checks the test's own setup: the quick check must pass and the full one must fail. If the
    // quick check already failed, the refusal below would not show that the import runs the full
    // check.
    ASSERT_EQ(d.execAndGet("PRAGMA quick_check").getString(), "ok");
    ASSERT_NE(d.execAndGet("PRAGMA integrity_check").getString(), "ok");
  }
  const std::string before = bytes(live());
  const Json answer = call("import_database", Json::array({source.string()}));
  EXPECT_EQ(answer["ok"], false);
  EXPECT_NE(answer.value("error", std::string()).find("damaged"), std::string::npos) << answer.dump();
  EXPECT_EQ(bytes(live()), before);
  EXPECT_TRUE(safety_copies().empty());
}

// A source that another program writes keeps its newest rows in its write-ahead log until
// that program ends: the import takes them too, as SQLite reads the file.
TEST_F(DatabaseApi, ImportTakesWhatTheSourcesLogHolds) {
  const fs::path source = files_ / "in_use.db";
  make_app_database(source, "B22222222");
  // This connection stays open until the test ends. Closing the last connection to a database in
  // this mode normally moves the log into the main file and deletes it, and the test would then
  // prove nothing.
  SQLite::Database writer(source.string(), SQLite::OPEN_READWRITE);
  ASSERT_EQ(writer.execAndGet("PRAGMA journal_mode = WAL").getString(), "wal");
  // With automatic checkpoints off, the row inserted next stays in the "-wal" file. Copying the
  // bytes of the main file alone would miss it.
  writer.exec("PRAGMA wal_autocheckpoint = 0");
  writer.exec("INSERT INTO products (code, name, price) VALUES ('W1', 'Only in the log', 3.5)");
  ASSERT_GT(fs::file_size(source.string() + "-wal"), 0u);

  const Json answer = call("import_database", Json::array({source.string()}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(count(live(), "SELECT count(*) FROM products WHERE code = 'W1'"), 1);
  EXPECT_EQ(count(live(), "SELECT count(*) FROM invoices WHERE issuer_nif = 'B22222222'"), 1);
  SQLite::Database imported(live().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(imported.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

TEST_F(DatabaseApi, AnEventLogFailureDoesNotUndoTheImport) {
  const fs::path source = files_ / "other.db";
  make_app_database(source, "B22222222");
  // With no event log attached the restore entry cannot be recorded. The import must still answer
  // ok, and the failure shows up only as an error line, written under a different logger from the
  // one that carries the import's warnings.
  api_->attach_event_log(nullptr, nullptr);
  LogCapture log("api.app_api");
  const Json answer = call("import_database", Json::array({source.string()}));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("error - RESTAURACION_COPIA log failed", 0) == 0;
  }));
}

TEST_F(DatabaseApi, ExportWritesCsvFilesThatReadBack) {
  // Python's csv module reads the files back, so the quoting is judged by an independent parser
  // and not by the code that wrote it.
  const auto python = which("python3");
  NUBELIA_NEEDS(python, "python3", "scripts/install-deps.sh installs it");
  store().numbering().import_hash_seed("A", hex_hash('a'), "A1", "01-01-2025", "B11111111");
  ProductData product;
  product.code = "P1";
  product.name = "Tornillo";
  product.price = 12.5;
  product.vat_rate = 0.1;
  store().products().save_product(product);
  // The name contains double quotes, a comma and an accented letter, which a writer must quote,
  // double and encode correctly for the text to come back unchanged.
  store().customers().save_customer("B33333333", "Talleres \"Pérez\", S.L.", "Calle Mayor 1", "a@b.es", "600");

  // Neither of the last two folders exists yet, so the export has to create the whole path.
  const fs::path target = fs::path(api_->folders().data("exports")) / "nested" / "deeper";
  const Json answer = call("export_database", Json::array({" " + target.string() + " "}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["target_dir"], target.string());
  ASSERT_EQ(answer["files"].size(), 3u);
  const std::vector<std::string> kinds = {"invoices_", "products_", "customers_"};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(answer["files"][i].get<std::string>().rfind(kinds[i], 0), 0u);

  const auto rows_of = [&](const std::string& name) { return python_csv_rows(target / name); };
  const Json invoices = rows_of(answer["files"][0]);
  // The header and one line for the seed. Imported seeds are exported as invoices, with "imported"
  // in the status column.
  ASSERT_EQ(invoices.size(), 2u);
  EXPECT_EQ(invoices[0][0], "db_id");
  EXPECT_EQ(invoices[0][14], "created_at");
  EXPECT_EQ(invoices[1][12], "imported");
  EXPECT_EQ(invoices[1][13], hex_hash('A'));  // the store keeps fingerprints in capitals
  EXPECT_EQ(invoices[1][5], "");
  {
    // The time the row was written, which the stored document does not carry.
    SQLite::Database db(live().string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT created_at FROM invoices WHERE id = ?");
    // The exported id is text, so it is turned back into a number to find the same row in the
    // database.
    q.bind(1, static_cast<std::int64_t>(std::stoll(invoices[1][0].get<std::string>())));
    ASSERT_TRUE(q.executeStep());
    EXPECT_FALSE(q.getColumn(0).getString().empty());
    EXPECT_EQ(invoices[1][14], q.getColumn(0).getString());
  }
  const Json products = rows_of(answer["files"][1]);
  // The first column is compared with itself because the store assigns the id. Price and rate must
  // come out in short form, 12.5 and 0.1, without trailing digits.
  EXPECT_EQ(products[1], (Json::array({products[1][0], "P1", "Tornillo", "", "12.5", "0.1", ""})));
  const Json customers = rows_of(answer["files"][2]);
  EXPECT_EQ(customers[1][1], "Talleres \"Pérez\", S.L.");
  EXPECT_EQ(customers[1][2], "B33333333");
  // Looks at the raw bytes because a CSV reader hides these details: the file starts directly with
  // the header, with no byte order mark before it, and its lines end in CR LF.
  const std::string raw = read_database_bytes((target / answer["files"][2].get<std::string>()).string());
  EXPECT_EQ(raw.substr(0, 3), "id,");
  EXPECT_NE(raw.find("\r\n"), std::string::npos);
}

// A name a spreadsheet would run as a formula is written as text, with the apostrophe the
// report exports use; a plain number keeps its form.
TEST_F(DatabaseApi, ExportedTextThatASpreadsheetWouldRunIsWrittenAsText) {
  const auto python = which("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  // A leading equals sign, plus, minus, at sign or tab gets an apostrophe in front. The last two
  // rows mark the limits: "-12.50" is a number as a whole and stays as it is, while "-2+3" is not;
  // and an equals sign inside a name does no harm.
  const struct {
    std::string name, written;
  } rows[] = {
      {"=HYPERLINK(\"http://x\",\"y\")", "'=HYPERLINK(\"http://x\",\"y\")"},
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"+SUM(A1)", "'+SUM(A1)"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"-12.50", "-12.50"},
      {"Talleres =Pérez", "Talleres =Pérez"},
  };
  int n = 0;
  for (const auto& row : rows) {
    ProductData product;
    product.code = "P" + std::to_string(++n);
    product.name = row.name;
    product.price = 1;
    store().products().save_product(product);
  }
  const fs::path target = fs::path(api_->folders().data("exports")) / "formulas";
  const Json answer = call("export_database", Json::array({target.string()}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // Only the products file is written, since a store without invoices or customers yields no file
  // for them.
  ASSERT_EQ(answer["files"].size(), 1u);
  const Json products = python_csv_rows(target / answer["files"][0].get<std::string>());
  ASSERT_EQ(products.size(), std::size(rows) + 1);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Json& line = products[i + 1];
    // Finds the expected row through the product code, so the order of the exported lines does not
    // matter: "P3" loses its letter, gives 3, and 3 - 1 = 2 is the index in rows.
    const std::size_t at = std::stoul(line[1].get<std::string>().substr(1)) - 1;
    EXPECT_EQ(line[2], rows[at].written) << rows[at].name;
  }
}

// Invoice lines newest first, parties read only from party records, totals under their
// export names and a row without a status as "pending"; a row without a stored document
// has no line.
TEST_F(DatabaseApi, ExportInvoiceLinesTakePartiesTotalsAndStatus) {
  const auto python = which("python3");
  NUBELIA_NEEDS(python, "python3", "scripts/install-deps.sh installs it");
  {
    // Writes the rows directly, since they need document shapes, missing values and timestamps
    // chosen by the test. The block closes this connection before the export reads the file.
    SQLite::Database db(live().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement insert(db,
                             "INSERT INTO invoices (invoice_data, hash_value, generation_timestamp, aeat_status) "
                             "VALUES (?, ?, ?, ?)");
    // Binding an index without a value stores NULL, which is how a row without a document or
    // without a status is made. The reset at the end is needed because SQLite does not accept new
    // bindings on a statement that has been run and not reset.
    const auto add = [&](const Json& document, const char* hash, const char* generated, const Json& status) {
      if (document.is_null()) {
        insert.bind(1);
      } else {
        insert.bind(1, document.dump());
      }
      insert.bind(2, hash);
      insert.bind(3, generated);
      if (status.is_null()) {
        insert.bind(4);
      } else {
        insert.bind(4, status.get<std::string>());
      }
      insert.exec();
      insert.reset();
    };
    // The issuer is a plain text here and not a record, so both issuer columns must stay empty on
    // this line even though the document names one.
    add({{"invoice_series", "F"},
         {"invoice_number", "000001"},
         {"invoice_type", "F1"},
         {"issue_date", "2025-01-02"},
         {"issuer", "Taller"},
         {"recipient", {{"name", "Cliente, \"Uno\""}}},
         {"subtotal", 100},
         {"total_vat", 21.0},
         {"total_amount", 121.0}},
        "H1", "2025-01-02T10:00:00", nullptr);
    add({{"issuer", nullptr},
         {"recipient", {{"name", "R"}, {"nif", "B1"}}},
         {"subtotal", 0.1},
         {"total_vat", 0},
         {"total_amount", 0.1}},
        "H2", "2025-01-03T10:00:00", "accepted");
    add(nullptr, "H3", "2025-01-04T10:00:00", "accepted");
    // An older document: flat party keys (which the export does not take), a number stored
    // as a number, figures as text and keys under the export's own names (overwritten).
    add({{"invoice_series", "V"},
         {"invoice_number", 7},
         {"invoice_type", nullptr},
         {"issue_date", "2024-05-06T00:00:00"},
         {"issuer_nif", "B9"},
         {"issuer_name", "Plano"},
         {"recipient_name", "Cliente Plano"},
         {"recipient_nif", "12345678Z"},
         {"issuer", {{"name", 5}, {"nif", nullptr}}},
         {"subtotal", "10.00"},
         {"total_vat", "2.10"},
         {"total_amount", 12.1},
         {"vat_total", 99},
         {"total", 98}},
        "H4", "2025-01-01T10:00:00", "Correcto");
  }
  const fs::path target = fs::path(api_->folders().data("exports")) / "lines";
  const Json answer = call("export_database", Json::array({target.string()}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const Json rows = python_csv_rows(target / answer["files"][0].get<std::string>());
  // The header and three lines: H3 was stored without a document and is left out.
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  // Takes the row by value and overwrites the two columns that the database fills in, the id and
  // the creation time, so the rest can be compared exactly.
  const auto without_ids = [](Json row) {
    row[0] = "id";
    row[14] = "created";
    return row;
  };
  // The lines follow the generation time and not the order of insertion: H2 of 3 January, then H1
  // of the 2nd, then H4 of the 1st.
  EXPECT_EQ(without_ids(rows[1]),
            (Json::array({"id", "", "", "", "", "", "", "R", "B1", "0.1", "0", "0.1", "accepted", "H2", "created"})));
  // Figures keep the form they have in the document, so 100 stays "100" and 21.0 stays "21.0".
  EXPECT_EQ(without_ids(rows[2]), (Json::array({"id", "F", "000001", "F1", "2025-01-02", "", "", "Cliente, \"Uno\"", "",
                                                "100", "21.0", "121.0", "pending", "H1", "created"})));
  // The name 5 inside the issuer record is written as text, its null nif as an empty cell, and the
  // flat party keys are ignored. The totals are 2.10 and 12.1, from total_vat and total_amount,
  // and not the 99 and 98 stored under the export's own names.
  EXPECT_EQ(without_ids(rows[3]), (Json::array({"id", "V", "7", "", "2024-05-06T00:00:00", "5", "", "", "", "10.00",
                                                "2.10", "12.1", "Correcto", "H4", "created"})));
}

TEST_F(DatabaseApi, ExportRefusalsAndAnEmptyStore) {
  EXPECT_EQ(call("export_database", Json::array({"  "})), (Json{{"ok", false}, {"reason", "no_target"}}));
  const fs::path exports = api_->folders().data("exports");
  // An ordinary file stands where the target folder should be, so creating the folder fails and
  // the answer carries that error.
  const fs::path file = exports / "plain";
  std::ofstream(file) << "x";
  const Json blocked = call("export_database", Json::array({file.string()}));
  EXPECT_EQ(blocked["ok"], false);
  EXPECT_EQ(blocked["error"].get<std::string>().rfind("mkdir failed: ", 0), 0u) << blocked.dump();
  const fs::path empty = exports / "empty";
  EXPECT_EQ(call("export_database", Json::array({empty.string()})),
            (Json{{"ok", true}, {"files", Json::array()}, {"target_dir", empty.string()}}));
  // An empty store is a success with no files. This also shows that the folder was created, since
  // is_empty throws for a path that does not exist.
  EXPECT_TRUE(fs::is_empty(empty));
  // A folder the page names by itself is refused; the same folder chosen in the dialog is taken.
  const fs::path chosen = files_ / "chosen";
  fs::create_directories(chosen);
  const Json refused = call("export_database", Json::array({chosen.string()}));
  EXPECT_EQ(refused, (Json{{"ok", false}, {"reason", "destination_not_allowed"}}));
  // Starts inside the exports folder but climbs out of it with "..", so it has to be judged by
  // where it leads and not by how it begins.
  EXPECT_EQ(call("export_database", Json::array({(exports / ".." / ".." / "x").string()})), refused);
  auto dialogs = std::make_shared<ScriptedDialogs>();
  api_->set_file_dialogs(dialogs);
  api_->set_window_host(dialogs);
  dialogs->answer = chosen.string();
  // Picking the folder is what makes the difference: the export call after it is the same one that
  // was refused above.
  ASSERT_EQ(call("pick_directory")["ok"], true);
  EXPECT_EQ(call("export_database", Json::array({chosen.string()}))["ok"], true);
}

TEST_F(DatabaseApi, RepairSeedAttributesOnlySeedsWithoutAnIssuer) {
  // Neither an active issuer nor a profile exists yet, so there is no one to give the seeds to.
  EXPECT_EQ(call("repair_seed"), (Json{{"ok", false}, {"reason", "no_active_nif"}}));
  store().numbering().import_hash_seed("A", hex_hash('a'), "A1", "01-01-2025", "");
  store().numbering().import_hash_seed("B", hex_hash('b'), "B1", "01-01-2025", "B22222222");
  // The blanks are deliberate: the answer and the stored rows must carry the trimmed "B11111111",
  // or later searches by issuer would miss them.
  api_->secure_config()->set("issuer_profile", Json{{"nif", "  B11111111 "}});
  EXPECT_EQ(call("repair_seed"), (Json{{"ok", true}, {"repaired_count", 1}, {"nif", "B11111111"}}));
  EXPECT_EQ(count(live(), "SELECT count(*) FROM invoices WHERE issuer_nif = 'B22222222'"), 1);
  EXPECT_EQ(count(live(), "SELECT count(*) FROM invoices WHERE issuer_nif = 'B11111111'"), 1);
  // A second run finds no seed without an issuer and changes nothing, so the repair can be
  // repeated.
  EXPECT_EQ(call("repair_seed"), (Json{{"ok", true}, {"repaired_count", 0}, {"nif", "B11111111"}}));
  // The active issuer comes before the profile; the two issuers' seeds stay where they are.
  IssuerRepository issuers(share_store(api_->storage(), &StorageService::issuers), api_->secure_config());
  ASSERT_TRUE(issuers.add({{"nif", "B33333333"}, {"name", "Activo"}, {"address", "Calle Mayor 2"}}).ok());
  ASSERT_TRUE(issuers.set_active("B33333333"));
  // A new seed without an issuer is needed because the first one already belongs to B11111111. The
  // profile still names that issuer, so giving this seed to B33333333 shows which of the two
  // sources wins.
  store().numbering().import_hash_seed("C", hex_hash('c'), "C1", "01-01-2025", "");
  EXPECT_EQ(call("repair_seed"), (Json{{"ok", true}, {"repaired_count", 1}, {"nif", "B33333333"}}));
  EXPECT_EQ(count(live(), "SELECT count(*) FROM invoices WHERE issuer_nif = 'B33333333'"), 1);
  EXPECT_EQ(count(live(), "SELECT count(*) FROM invoices WHERE issuer_nif = 'B22222222'"), 1);
  EXPECT_EQ(count(live(), "SELECT count(*) FROM invoices WHERE issuer_nif = 'B11111111'"), 1);
}

TEST_F(DatabaseApi, PickersUseTheFirstWindow) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  api_->set_file_dialogs(dialogs);
  api_->set_window_host(dialogs);
  struct Row {
    const char* method;
    Json args;
    std::vector<std::uint64_t> windows;
    Json dialog_answer;
    Json expected;
    const char* title;  // the dialog's; empty keeps the platform's own
  };
  // The file picker's dialog answers with a list, of which the first path is taken, and the folder
  // picker's with a single text. An empty list or an empty text means the user cancelled. Without
  // a window the reason is no_window and the dialog's answer plays no part.
  const std::vector<Row> rows = {
      {"pick_database_file", Json::array(), {}, nullptr, {{"ok", false}, {"reason", "no_window"}}, ""},
      {"pick_database_file", Json::array(), {7, 9}, Json::array(), {{"ok", false}, {"cancelled", true}}, ""},
      {"pick_database_file",
       Json::array({"Elegir base de datos"}),
       {7, 9},
       Json::array({"/d/a.db", "/d/b.db"}),
       {{"ok", true}, {"path", "/d/a.db"}},
       "Elegir base de datos"},
      {"pick_directory", Json::array({"Carpeta"}), {}, nullptr, {{"ok", false}, {"reason", "no_window"}}, ""},
      {"pick_directory", Json::array(), {7, 9}, "", {{"ok", false}, {"cancelled", true}}, ""},
      {"pick_directory",
       Json::array({"Carpeta de exportación"}),
       {7, 9},
       "/home/u/out",
       {{"ok", true}, {"path", "/home/u/out"}},
       "Carpeta de exportación"},
      {"pick_directory", Json::array({""}), {7, 9}, "/home/u/out", {{"ok", true}, {"path", "/home/u/out"}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.args.dump() + " " + row.expected.dump());
    dialogs->windows = row.windows;
    dialogs->answer = row.dialog_answer;
    dialogs->asked_window = 0;
    // A marker that no row uses as its title. It tells a dialog opened with an empty title from
    // one that was never opened.
    dialogs->asked_title = "unset";
    EXPECT_EQ(call(row.method, row.args), row.expected);
    if (!row.windows.empty()) {
      EXPECT_EQ(dialogs->asked_window, 7u);
      EXPECT_EQ(dialogs->asked_title, row.title);
    } else {
      EXPECT_EQ(dialogs->asked_title, "unset");  // no dialog without a window
    }
  }
  // Relies on the windows left by the last row of the table, since without one no dialog would
  // open and no file types would be recorded.
  call("pick_database_file");
  EXPECT_EQ(dialogs->asked_types, (std::vector<std::string>{"SQLite Database (*.db)", "All files (*.*)"}));
  EXPECT_FALSE(dialogs->asked_multiple);
  // A title that is no text is the page's mistake, refused before any dialog opens.
  dialogs->asked_title = "unset";
  EXPECT_EQ(call("pick_directory", Json::array({5}))["reason"], "invalid_argument");
  EXPECT_EQ(dialogs->asked_title, "unset");
}

// The relaunched program starts only after this instance has written its shutdown entry,
// gets exactly the arguments it was given, and this instance's windows are then closed.
TEST_F(DatabaseApi, RelaunchStartsTheNewInstanceAfterTheShutdown) {
  const fs::path log_file = files_ / "relaunch.log";
  ::setenv("NUBELIA_RELAUNCH_LOG", log_file.c_str(), 1);
  auto event_log = std::make_shared<RecordingEventLog>();
  // Appends a line to the same file the relaunched program writes to, so the order of the lines
  // shows the order of the two events.
  event_log->observe = [&](const std::string& step) {
    if (step == "on_app_shutdown") std::ofstream(log_file, std::ios::app) << "shutdown\n";
  };
  api_->attach_event_log(event_log, nullptr);
  auto windows = std::make_shared<ScriptedDialogs>();
  api_->set_window_host(windows);
  // Built beside this test program.
  const std::string probe = (fs::read_symlink("/proc/self/exe").parent_path() / "relaunch_probe").string();
  api_->set_relaunch_command([probe] { return std::vector<std::string>{probe, "--dev"}; });

  EXPECT_EQ(call("relaunch_app"), (Json{{"ok", true}}));
  // Waits for the detached program's line (a bound against a hang, not a timing check).
  std::string text;
  // Up to 3000 rounds of 10 ms, about 30 seconds. The file is read again from the start in each
  // round, so text always holds its whole content.
  for (int i = 0; i < 3000 && text.find("started") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(log_file);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Exact equality covers three things at once: the shutdown line comes first, the program started
  // once, and it received only "--dev".
  EXPECT_EQ(text, "shutdown\nstarted --dev\n");
}

TEST_F(DatabaseApi, RelaunchThatCannotStartKeepsTheInstanceRunning) {
  auto event_log = std::make_shared<RecordingEventLog>();
  int shutdowns = 0;
  // Adds 1 for the shutdown step and 0 for any other.
  event_log->observe = [&](const std::string& step) { shutdowns += step == "on_app_shutdown"; };
  api_->attach_event_log(event_log, nullptr);
  api_->set_relaunch_command([this] { return std::vector<std::string>{(files_ / "no_such_program").string()}; });
  const Json answer = call("relaunch_app");
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "reason", "message"}));
  EXPECT_EQ(answer["reason"], "spawn_failed");
  // The failed start has to be known before the shutdown step is taken. Otherwise this instance
  // would have recorded its end while it keeps running.
  EXPECT_EQ(shutdowns, 0);
}

TEST(OwnCommandLine, NamesThisExecutable) {
  const auto command = api::own_command_line();
  // Stops the test on an empty list, because calling front() on one is undefined.
  ASSERT_FALSE(command.empty());
  EXPECT_EQ(fs::path(command.front()), fs::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace nubelia::test
