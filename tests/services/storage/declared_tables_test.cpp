// The declared tables (invoices, issuers) as their declarations lay them down: a new file's
// layout, frozen as the application has always written it, and older layouts brought up to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "services/storage/storage_service.h"
#include "storage_fixture.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Turns the schema that SQLite reports for a file into lines of text and compares them with lists
// written out below, so a change of type, default, index or creation order shows up as a readable
// difference. The new-file checks let StorageService create the database and read it back through
// a connection of its own. The upgrade checks first build an old file with plain SQL, close it,
// and then open the service on it. For invoices, finish_upgrades must also run before the indexes
// are compared. A deliberate schema change has to be entered in each list it touches.
std::string text_of(const SQLite::Column& c) { return c.isNull() ? std::string("NULL") : c.getString(); }

// Each column of a table as the engine reports it, in the table's order.
std::vector<std::string> columns_of(SQLite::Database& db, const char* table) {
  SQLite::Statement q(db, "SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?)");
  q.bind(1, table);
  std::vector<std::string> out;
  while (q.executeStep()) {
    // The default is the SQL text of the declaration, not its value: a text default keeps its
    // quotes, as in default='pending', and 15.0 is not the same as 15. A column without a default
    // gives a null here, which text_of writes as NULL.
    out.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString() +
                  " notnull=" + q.getColumn(2).getString() + " default=" + text_of(q.getColumn(3)) +
                  " pk=" + q.getColumn(4).getString() + " hidden=" + q.getColumn(5).getString());
  }
  return out;
}

// Each index of a table: its kind, its indexed columns and its definition.
std::vector<std::string> indexes_of(SQLite::Database& db, const char* table) {
  // SQLite gives no name for an indexed expression, and group_concat skips nulls, so the coalesce
  // keeps its place: idx_invoice_issuer_day reads "issuer_nif,<expr>" instead of just
  // "issuer_nif". The inner ORDER BY seqno hands the columns over in index order, which matters
  // because (a, b) and (b, a) serve different queries. Sorting by name makes the result
  // independent of the order in which the indexes were created.
  SQLite::Statement q(db,
                      "SELECT l.name, l.\"unique\", l.origin, l.partial, "
                      "(SELECT group_concat(coalesce(i.name, '<expr>'), ',') FROM "
                      "(SELECT name FROM pragma_index_info(l.name) ORDER BY seqno) AS i), "
                      "(SELECT sql FROM sqlite_master WHERE type = 'index' AND name = l.name) "
                      "FROM pragma_index_list(?) AS l ORDER BY l.name");
  q.bind(1, table);
  std::vector<std::string> out;
  while (q.executeStep()) {
    // Origin is c for an index made by CREATE INDEX and u for one that SQLite makes for a UNIQUE
    // constraint. The second kind has no stored definition, so its line ends in NULL.
    out.push_back(q.getColumn(0).getString() + " unique=" + q.getColumn(1).getString() +
                  " origin=" + q.getColumn(2).getString() + " partial=" + q.getColumn(3).getString() + " on " +
                  text_of(q.getColumn(4)) + ": " + text_of(q.getColumn(5)));
  }
  return out;
}

// Gives the CREATE TABLE text as SQLite stores it, with line breaks and spacing kept, and with
// columns added by ALTER TABLE spliced in before the closing parenthesis. A missing table gives an
// empty string, so the comparison fails with a readable difference instead of an exception.
std::string table_sql(SQLite::Database& db, const char* table) {
  SQLite::Statement q(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
  q.bind(1, table);
  return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

// Every table and index of the file in the order the start-up laid them down.
std::vector<std::string> file_objects(SQLite::Database& db) {
  // Rows of sqlite_master get rising rowids as objects are made, so this is creation order as long
  // as nothing was dropped in between. The root page also shows where each object landed in the
  // file; a trigger has no pages of its own and reports 0.
  SQLite::Statement q(db, "SELECT type, name, rootpage FROM sqlite_master ORDER BY rowid");
  std::vector<std::string> out;
  while (q.executeStep()) {
    out.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " + q.getColumn(2).getString());
  }
  return out;
}

// The row count's table and triggers as the file's schema holds them.
std::vector<std::string> kept_count_objects(SQLite::Database& db) {
  // An underscore in LIKE matches any one character, so the pattern is slightly wider than it
  // looks. In a new file it picks out invoice_row_count, invoice_row_added and
  // invoice_row_removed, and the order by name makes two files comparable.
  SQLite::Statement q(db,
                      "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name LIKE 'invoice_row_%' ORDER BY "
                      "name");
  std::vector<std::string> out;
  while (q.executeStep()) {
    out.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " on " + q.getColumn(2).getString() +
                  ": " + q.getColumn(3).getString());
  }
  return out;
}

// Takes its argument by value, so the frozen lists passed in stay as they are. It serves the
// upgrade checks, where the columns must be the same but may stand in another order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The layout a new file has always been given, as the engine reports it.
const std::vector<std::string> kNewFileColumns = {
    "id INTEGER notnull=0 default=NULL pk=1 hidden=0",
    "invoice_series TEXT notnull=0 default=NULL pk=0 hidden=0",
    "invoice_number TEXT notnull=0 default=NULL pk=0 hidden=0",
    "full_invoice_number TEXT notnull=0 default=NULL pk=0 hidden=0",
    "issue_date DATE notnull=0 default=NULL pk=0 hidden=0",
    "due_date DATE notnull=0 default=NULL pk=0 hidden=0",
    "invoice_type TEXT notnull=0 default=NULL pk=0 hidden=0",
    "record_type TEXT notnull=0 default=NULL pk=0 hidden=0",
    "issuer_nif TEXT notnull=0 default=NULL pk=0 hidden=0",
    "issuer_name TEXT notnull=0 default=NULL pk=0 hidden=0",
    "recipient_nif TEXT notnull=0 default=NULL pk=0 hidden=0",
    "recipient_name TEXT notnull=0 default=NULL pk=0 hidden=0",
    "subtotal DECIMAL(10,2) notnull=0 default=NULL pk=0 hidden=0",
    "total_vat DECIMAL(10,2) notnull=0 default=NULL pk=0 hidden=0",
    "total_amount DECIMAL(10,2) notnull=0 default=NULL pk=0 hidden=0",
    "hash_value TEXT notnull=0 default=NULL pk=0 hidden=0",
    "previous_hash TEXT notnull=0 default=NULL pk=0 hidden=0",
    "generation_timestamp DATETIME notnull=0 default=NULL pk=0 hidden=0",
    "timezone_offset TEXT notnull=0 default=NULL pk=0 hidden=0",
    "invoice_data TEXT notnull=0 default=NULL pk=0 hidden=0",
    "xml_content TEXT notnull=0 default=NULL pk=0 hidden=0",
    "docx_path TEXT notnull=0 default=NULL pk=0 hidden=0",
    "pdf_path TEXT notnull=0 default=NULL pk=0 hidden=0",
    "aeat_status TEXT notnull=0 default='pending' pk=0 hidden=0",
    "aeat_csv TEXT notnull=0 default=NULL pk=0 hidden=0",
    "aeat_response TEXT notnull=0 default=NULL pk=0 hidden=0",
    "aeat_submitted_at DATETIME notnull=0 default=NULL pk=0 hidden=0",
    "created_at DATETIME notnull=0 default=CURRENT_TIMESTAMP pk=0 hidden=0",
    "environment TEXT notnull=1 default='local_compliance' pk=0 hidden=0",
    "signed_xml TEXT notnull=0 default=NULL pk=0 hidden=0",
    "irpf_withheld REAL notnull=0 default=NULL pk=0 hidden=0",
    "aeat_attempt_hash TEXT notnull=0 default=NULL pk=0 hidden=0",
};
// Kept in name order, because indexes_of sorts that way; a new entry goes in its sorted place, not
// at the end. The two partial indexes treat null differently: IS NOT 0 keeps rows whose
// irpf_withheld is null, while <> '' leaves out rows whose invoice_data is null as well as empty
// ones.
const std::vector<std::string> kNewFileIndexes = {
    "idx_hash_chain unique=0 origin=c partial=0 on hash_value,previous_hash: CREATE INDEX idx_hash_chain ON invoices(hash_value, previous_hash)",
    "idx_invoice_aeat_status unique=0 origin=c partial=0 on aeat_status: CREATE INDEX idx_invoice_aeat_status ON invoices(aeat_status)",
    "idx_invoice_environment unique=0 origin=c partial=0 on environment: CREATE INDEX idx_invoice_environment ON invoices(environment)",
    "idx_invoice_environment_generated unique=0 origin=c partial=0 on environment,generation_timestamp: CREATE INDEX idx_invoice_environment_generated ON invoices(environment, generation_timestamp)",
    "idx_invoice_environment_status unique=0 origin=c partial=0 on environment,aeat_status: CREATE INDEX idx_invoice_environment_status ON invoices(environment, aeat_status)",
    "idx_invoice_generated unique=0 origin=c partial=0 on generation_timestamp: CREATE INDEX idx_invoice_generated ON invoices(generation_timestamp)",
    "idx_invoice_irpf_day unique=0 origin=c partial=1 on <expr>,id,issue_date,invoice_type,irpf_withheld: CREATE INDEX idx_invoice_irpf_day ON invoices(substr(issue_date, 1, 10), id, issue_date, invoice_type, irpf_withheld) WHERE irpf_withheld IS NOT 0",
    "idx_invoice_issue_day unique=0 origin=c partial=0 on <expr>: CREATE INDEX idx_invoice_issue_day ON invoices(substr(issue_date, 1, 10))",
    "idx_invoice_issuer_day unique=0 origin=c partial=0 on issuer_nif,<expr>: CREATE INDEX idx_invoice_issuer_day ON invoices(issuer_nif, substr(issue_date, 1, 10))",
    "idx_invoice_issuer_generated unique=0 origin=c partial=0 on issuer_nif,generation_timestamp: CREATE INDEX idx_invoice_issuer_generated ON invoices(issuer_nif, generation_timestamp)",
    "idx_invoice_issuer_series_value unique=0 origin=c partial=0 on issuer_nif,invoice_series,<expr>,<expr>: CREATE INDEX idx_invoice_issuer_series_value ON invoices(issuer_nif, invoice_series, (environment = 'preproduction'), CAST(invoice_number AS INTEGER))",
    "idx_invoice_ledger_day unique=0 origin=c partial=0 on <expr>,generation_timestamp: CREATE INDEX idx_invoice_ledger_day ON invoices((CASE WHEN invoice_type = 'SEED' THEN '' ELSE COALESCE(issue_date, '') END), generation_timestamp)",
    "idx_invoice_ledger_rows unique=0 origin=c partial=1 on <expr>,generation_timestamp: CREATE INDEX idx_invoice_ledger_rows ON invoices((CASE WHEN invoice_type = 'SEED' THEN '' ELSE COALESCE(issue_date, '') END), generation_timestamp) WHERE invoice_data <> ''",
    "idx_invoice_number unique=0 origin=c partial=0 on invoice_series,invoice_number: CREATE INDEX idx_invoice_number ON invoices(invoice_series, invoice_number)",
    "idx_invoice_series_number unique=0 origin=c partial=0 on issuer_nif,invoice_series,invoice_number: CREATE INDEX idx_invoice_series_number ON invoices(issuer_nif, invoice_series, invoice_number)",
    "idx_invoice_series_number_value unique=0 origin=c partial=0 on invoice_series,<expr>: CREATE INDEX idx_invoice_series_number_value ON invoices(invoice_series, CAST(invoice_number AS INTEGER))",
    "idx_issuer unique=0 origin=c partial=0 on issuer_nif: CREATE INDEX idx_issuer ON invoices(issuer_nif)",
    "sqlite_autoindex_invoices_1 unique=1 origin=u partial=0 on hash_value: NULL",
};
// The definition a new file holds: the columns of the later upgrades are added to it as
// they are to an older file, after its closing line.
const std::string kNewFileTableSql = R"(CREATE TABLE invoices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_series TEXT,
    invoice_number TEXT,
    full_invoice_number TEXT,
    issue_date DATE,
    due_date DATE,
    invoice_type TEXT,
    record_type TEXT,
    issuer_nif TEXT,
    issuer_name TEXT,
    recipient_nif TEXT,
    recipient_name TEXT,
    subtotal DECIMAL(10,2),
    total_vat DECIMAL(10,2),
    total_amount DECIMAL(10,2),
    hash_value TEXT UNIQUE,
    previous_hash TEXT,
    generation_timestamp DATETIME,
    timezone_offset TEXT,
    invoice_data TEXT,
    xml_content TEXT,
    docx_path TEXT,
    pdf_path TEXT,
    aeat_status TEXT DEFAULT 'pending',
    aeat_csv TEXT,
    aeat_response TEXT,
    aeat_submitted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
, environment TEXT NOT NULL DEFAULT 'local_compliance', signed_xml TEXT, irpf_withheld REAL, aeat_attempt_hash TEXT))";
// Type, name and first page of every object of a new file, in the order they were made.
const std::vector<std::string> kNewFileObjects = {
    "table invoices 2",
    "index sqlite_autoindex_invoices_1 3",
    "table sqlite_sequence 4",
    "index idx_hash_chain 5",
    "index idx_invoice_number 6",
    "index idx_issuer 7",
    "table customers 8",
    "index sqlite_autoindex_customers_1 9",
    "index idx_customer_nif 10",
    "table issuers 11",
    "index sqlite_autoindex_issuers_1 12",
    "table products 13",
    "index sqlite_autoindex_products_1 14",
    "index idx_product_code 15",
    "table recurring_invoices 16",
    "table recurring_invoice_history 17",
    "table contracts 18",
    "index idx_contract_status 21",
    "table budgets 22",
    "index sqlite_autoindex_budgets_1 23",
    "index idx_budget_status 24",
    "table saved_bank_accounts 25",
    "index idx_invoice_environment 26",
    "table verifactu_lifecycle_log 27",
    "index idx_lifecycle_issuer 28",
    "table eventos 29",
    "index sqlite_autoindex_eventos_1 30",
    "index idx_eventos_issuer 31",
    "index idx_eventos_chain 32",
    "table eventos_resumen 33",
    "index idx_eventos_resumen_issuer 34",
    "table event_chain_starts 35",
    "index sqlite_autoindex_event_chain_starts_1 36",
    "table invoice_series_catalog 38",
    "index sqlite_autoindex_invoice_series_catalog_1 39",
    "index idx_series_catalog_issuer 40",
    "table spendings 41",
    "index idx_spendings_supplier 42",
    "table recurring_spendings 43",
    "table payments 44",
    "index idx_payments_source 45",
    "table stock_movements 46",
    "index idx_stockmov_product 47",
    "index idx_invoice_environment_status 48",
    "index idx_invoice_series_number_value 49",
    "index idx_invoice_issue_day 50",
    "index idx_invoice_issuer_day 51",
    "index idx_invoice_series_number 52",
    "table archived_invoice_numbers 53",
    "index idx_archived_invoice_numbers 55",
    "table noted_archives 56",
    "index sqlite_autoindex_noted_archives_1 57",
    "index idx_invoice_generated 58",
    "index idx_invoice_environment_generated 59",
    "index idx_invoice_issuer_generated 60",
    "index idx_invoice_ledger_day 61",
    "index idx_spendings_ledger_day 62",
    "table verified_chain_tails 63",
    "index sqlite_autoindex_verified_chain_tails_1 64",
    "index idx_invoice_irpf_day 65",
    "index idx_invoice_aeat_status 66",
    "index idx_spendings_issue_date 67",
    "table column_fills 68",
    "index sqlite_autoindex_column_fills_1 69",
    "index idx_invoice_issuer_series_value 70",
    "index idx_invoice_ledger_rows 71",
    "table invoice_row_count 72",
    "trigger invoice_row_added 0",
    "trigger invoice_row_removed 0",
};

}  // namespace

// No finish_upgrades call is made here, so opening the service must by itself give a new file its
// full layout, including the indexes that an upgraded store gets only later.
TEST(InvoiceTable, ANewFileGetsTheLayoutItHasAlwaysHad) {
  TempDir dir;
  StorageService store((dir / "new.db").string());
  auto db = store.database().connect();
  // Compared unsorted, unlike in the upgrade test: in a new file the position of each column is
  // part of what is frozen.
  EXPECT_EQ(columns_of(db, "invoices"), kNewFileColumns);
  EXPECT_EQ(indexes_of(db, "invoices"), kNewFileIndexes);
  EXPECT_EQ(table_sql(db, "invoices"), kNewFileTableSql);
  // The strictest of the four checks, as it covers the whole file. One more table or index early
  // in the start-up moves the root pages of what follows, so a change far from invoices can fail
  // here. Gaps in the numbers, such as 18 to 21, are pages that are not the root of a listed
  // object.
  EXPECT_EQ(file_objects(db), kNewFileObjects);
}

namespace {

// To be run after the script that creates the table. The definitions match those in
// kNewFileIndexes letter for letter, which matters because indexes_of compares the stored text: an
// old index left in place with different spacing would count as a difference.
constexpr const char* kFirstIndexes = R"(
  CREATE INDEX idx_hash_chain ON invoices(hash_value, previous_hash);
  CREATE INDEX idx_invoice_number ON invoices(invoice_series, invoice_number);
  CREATE INDEX idx_issuer ON invoices(issuer_nif);
)";

// The table once AEAT's answer was kept with each record, before records kept their mode.
constexpr const char* kWithAeatAnswer = R"(
  CREATE TABLE invoices (
    id INTEGER PRIMARY KEY AUTOINCREMENT, invoice_series TEXT, invoice_number TEXT,
    full_invoice_number TEXT, issue_date DATE, due_date DATE, invoice_type TEXT,
    record_type TEXT, issuer_nif TEXT, issuer_name TEXT, recipient_nif TEXT,
    recipient_name TEXT, subtotal DECIMAL(10,2), total_vat DECIMAL(10,2),
    total_amount DECIMAL(10,2), hash_value TEXT UNIQUE, previous_hash TEXT,
    generation_timestamp DATETIME, timezone_offset TEXT, invoice_data TEXT,
    xml_content TEXT, docx_path TEXT, pdf_path TEXT, aeat_status TEXT DEFAULT 'pending',
    aeat_csv TEXT, aeat_response TEXT, aeat_submitted_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
)";

// One starting point for the upgrade test: the name labels failures, and the scripts run in the
// order given. The struct holds bare pointers to the SQL, so the texts must outlive it, as
// constants do.
struct OlderLayout {
  const char* name;
  std::vector<const char*> sql;
};

// Each entry goes from table to indexes to rows, since the later scripts need the table. The same
// rows script is used for all of them, so it may name only columns that every one of these layouts
// has. The first entry has no index script, so the upgrade must supply those three indexes too.
const OlderLayout kOlderLayouts[] = {
    {"the first layout, without its indexes", {kFirstInvoicesLayout, kInvoiceRowsOfOldLayouts}},
    {"the first layout with its indexes", {kFirstInvoicesLayout, kFirstIndexes, kInvoiceRowsOfOldLayouts}},
    {"AEAT's answer kept, no mode yet", {kWithAeatAnswer, kFirstIndexes, kInvoiceRowsOfOldLayouts}},
};

}  // namespace

// Whatever older layout it starts from, a file ends with the columns, types, defaults and
// indexes of a new one (the added columns after the ones it had) and its row count, and keeps
// its records.
TEST(InvoiceTable, AnOlderFileIsUpgradedToTheLayoutOfANewOne) {
  // The count's objects are taken from a real new file instead of a frozen text, so this test asks
  // only that both routes end with the same definitions.
  TempDir fresh;
  std::vector<std::string> new_file_count_objects;
  {
    StorageService store((fresh / "new.db").string());
    auto db = store.database().connect();
    new_file_count_objects = kept_count_objects(db);
  }
  // Guards the comparison in the loop: if the name pattern stopped matching, both lists would be
  // empty and would still compare equal.
  EXPECT_EQ(new_file_count_objects.size(), 3u);
  for (const auto& layout : kOlderLayouts) {
    // Names the layout in each failure message. The checks in the loop are EXPECTs, so a mismatch
    // in one layout does not keep the others from being tried.
    SCOPED_TRACE(layout.name);
    TempDir dir;
    const std::string path = (dir / "old.db").string();
    {
      // Opened directly, not through StorageService, so the file holds just what the scripts put
      // there. The block closes this connection before the service opens the same path.
      SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      for (const char* sql : layout.sql) db.exec(sql);
    }
    // Opening the service does the first part of the upgrade. Some indexes of a store that already
    // has an invoices table are left to finish_upgrades, so comparing indexes before that call
    // would find them missing.
    StorageService store(path);
    // The start-up thread's part: the IRPF copies, then their index.
    EXPECT_TRUE(store.database().finish_upgrades());
    auto db = store.database().connect();
    // Sorted on both sides because ALTER TABLE can only add a column at the end. The table's SQL
    // text is not compared here: SQLite keeps the old file's own wording, and kWithAeatAnswer, for
    // one, puts several columns on a line.
    EXPECT_EQ(sorted(columns_of(db, "invoices")), sorted(kNewFileColumns));
    // The list includes the automatic index on hash_value. ALTER TABLE cannot add a UNIQUE
    // constraint, so that index has to come from the old table's own declaration.
    EXPECT_EQ(indexes_of(db, "invoices"), kNewFileIndexes);
    EXPECT_EQ(kept_count_objects(db), new_file_count_objects);
    // Both records were in the file before it was upgraded, so no trigger saw them arrive. The
    // upgrade must count the rows already there; a count started at zero would give 0 here, not 2.
    EXPECT_EQ(db.execAndGet("SELECT total FROM invoice_row_count").getInt(), 2);
    // Shows what the old rows hold after the upgrade. Rows that had no environment read the added
    // column's default, local_compliance, while aeat_status must be the records' Local and not the
    // column default 'pending'.
    SQLite::Statement q(db, "SELECT hash_value, environment, aeat_status FROM invoices ORDER BY id");
    std::vector<std::string> rows;
    while (q.executeStep()) {
      rows.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " + q.getColumn(2).getString());
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"H1 local_compliance Local", "H2 local_compliance Local"}));
    // Asks through the invoice store instead of plain SQL, so the upgraded rows must also be
    // usable by the application's own code.
    EXPECT_TRUE(store.invoices().verify_hash_chain("B12345678"));
  }
}

namespace {

// The issuers table a new file has always been given.
const std::vector<std::string> kNewIssuerColumns = {
    "id INTEGER notnull=0 default=NULL pk=1 hidden=0",
    "nif TEXT notnull=1 default=NULL pk=0 hidden=0",
    "name TEXT notnull=1 default=NULL pk=0 hidden=0",
    "address TEXT notnull=0 default=NULL pk=0 hidden=0",
    "email TEXT notnull=0 default=NULL pk=0 hidden=0",
    "phone TEXT notnull=0 default=NULL pk=0 hidden=0",
    "postal_code TEXT notnull=0 default=NULL pk=0 hidden=0",
    "town TEXT notnull=0 default=NULL pk=0 hidden=0",
    "province TEXT notnull=0 default=NULL pk=0 hidden=0",
    "notes TEXT notnull=0 default=NULL pk=0 hidden=0",
    "activity_type TEXT notnull=0 default='business' pk=0 hidden=0",
    "irpf_rate REAL notnull=0 default=15.0 pk=0 hidden=0",
    "created_at DATETIME notnull=0 default=CURRENT_TIMESTAMP pk=0 hidden=0",
    "updated_at DATETIME notnull=0 default=CURRENT_TIMESTAMP pk=0 hidden=0",
    "verifactu_commitment TEXT notnull=0 default=NULL pk=0 hidden=0",
    "verifactu_commitment_until TEXT notnull=0 default=NULL pk=0 hidden=0",
    "verifactu_ended_at TEXT notnull=0 default=NULL pk=0 hidden=0",
    "default_clave_regimen TEXT notnull=0 default='01' pk=0 hidden=0",
    "is_manager INTEGER notnull=1 default=0 pk=0 hidden=0",
};
// The last line begins with a comma because SQLite splices added columns in just before the
// closing parenthesis, which stood on a line of its own. The five columns there appear in the
// order they were added, so another one goes after is_manager. Its NOT NULL needs the DEFAULT 0
// beside it: SQLite refuses to add a NOT NULL column without a non-null default.
const std::string kNewIssuerTableSql = R"(CREATE TABLE issuers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nif TEXT UNIQUE NOT NULL,
    name TEXT NOT NULL,
    address TEXT,
    email TEXT,
    phone TEXT,
    postal_code TEXT,
    town TEXT,
    province TEXT,
    notes TEXT,
    activity_type TEXT DEFAULT 'business',
    irpf_rate REAL DEFAULT 15.0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
, verifactu_commitment TEXT, verifactu_commitment_until TEXT, verifactu_ended_at TEXT, default_clave_regimen TEXT DEFAULT '01', is_manager INTEGER NOT NULL DEFAULT 0))";

}  // namespace

// Both halves share one directory but use different files, so the second starts from an old file
// that the first has not touched.
TEST(IssuerTable, ANewFileGetsTheLayoutItHasAlwaysHadAndAnOlderOneIsUpgradedToIt) {
  TempDir dir;
  {
    StorageService store((dir / "new.db").string());
    auto db = store.database().connect();
    EXPECT_EQ(columns_of(db, "issuers"), kNewIssuerColumns);
    // The only index is the one SQLite makes for UNIQUE on nif; a CREATE INDEX on issuers would
    // add a line and fail here.
    EXPECT_EQ(indexes_of(db, "issuers"),
              (std::vector<std::string>{"sqlite_autoindex_issuers_1 unique=1 origin=u partial=0 on nif: NULL"}));
    EXPECT_EQ(table_sql(db, "issuers"), kNewIssuerTableSql);
  }
  const std::string path = (dir / "old.db").string();
  // The connection is a temporary, closed at the end of this statement, so the service finds the
  // file free on the next line.
  SQLite::Database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec(kFirstIssuersLayout);
  // Unlike for invoices, finish_upgrades is not called: the issuers columns must be complete as
  // soon as the service has opened the file.
  StorageService store(path);
  auto db = store.database().connect();
  EXPECT_EQ(sorted(columns_of(db, "issuers")), sorted(kNewIssuerColumns));
  SQLite::Statement q(db, "SELECT name, activity_type, irpf_rate, default_clave_regimen, is_manager FROM issuers");
  // An ASSERT, because reading a column without a row would throw; if the issuer was lost, the
  // test stops here with a plain failure.
  ASSERT_TRUE(q.executeStep());
  // The old issuer keeps its name and shows the declared defaults. Reading as text checks the
  // column types too: a REAL 15 comes out as 15.0, and a regime code of 01 keeps its leading zero
  // only in a TEXT column, as a number would read 1.
  EXPECT_EQ(q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " + q.getColumn(2).getString() + " " +
                q.getColumn(3).getString() + " " + q.getColumn(4).getString(),
            "Acme business 15.0 01 0");
}
