// The database file: its layout, the upgrade of older layouts, and the start-up rules.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>

#include "config/data_folders.h"
#include "config/tax_rates.h"
#include "services/storage/chain_rows.h"
#include "services/storage/database_file.h"
#include "storage_fixture.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// Checks what constructing a StorageService does to the file at its path: creating tables,
// bringing an old layout up to date, marking local records, removing foreign triggers and views,
// and gathering the planner's statistics. A typical test prepares a file, often through a raw
// SQLite connection that bypasses the store, then constructs the store and inspects the result
// through connect(). The process remembers which files it has looked at;
// Database::forget_schema_state drops that memory, so the next construction checks the file again.
// finish_upgrades completes the part left to the start-up thread.
std::vector<std::string> names_of(SQLite::Database& db, const std::string& type) {
  // SQLite keeps objects of its own under sqlite_ names, such as sqlite_sequence for AUTOINCREMENT
  // and the automatic indexes of UNIQUE columns. Leaving them out makes the lists hold only what
  // the schema declares.
  SQLite::Statement q(db,
                      "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' "
                      "ORDER BY name");
  q.bind(1, type);
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

std::vector<std::string> columns_of(SQLite::Database& db, const std::string& table) {
  SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid");
  q.bind(1, table);
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// The invoices, issuers, products, budgets, saved_bank_accounts and spendings tables as
// an early version of the application wrote them, each with rows.
void build_old_layout(const std::string& path) {
  // A raw connection is used, since constructing a store here would bring the file up to date at
  // once.
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(kFirstInvoicesLayout);
  db.exec(kInvoiceRowsOfOldLayouts);
  db.exec(kFirstIssuersLayout);
  // One row in each of these tables lets the upgrade test see what added columns hold for existing
  // records. This spendings table has only four columns; the upgrade adds vat_deductible_pct and
  // leaves it short otherwise.
  db.exec(R"(
    CREATE TABLE products (
      id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT UNIQUE NOT NULL, name TEXT NOT NULL,
      price DECIMAL(10,2) NOT NULL, vat_rate DECIMAL(5,2) DEFAULT 21.0, notes TEXT,
      created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
    INSERT INTO products (code, name, price) VALUES ('P1', 'Widget', 9.5);
    CREATE TABLE budgets (
      id INTEGER PRIMARY KEY AUTOINCREMENT, budget_number VARCHAR(64) UNIQUE NOT NULL,
      series VARCHAR(16), issue_date DATE NOT NULL, valid_until DATE, customer_nif VARCHAR(32),
      customer_name VARCHAR(255), customer_address TEXT, customer_email VARCHAR(255),
      items_json TEXT NOT NULL, subtotal REAL NOT NULL, iva_total REAL NOT NULL,
      irpf_rate REAL DEFAULT 0, irpf_total REAL DEFAULT 0, total_amount REAL NOT NULL,
      payment_terms TEXT, notes TEXT, status VARCHAR(24) DEFAULT 'draft', pdf_path VARCHAR(512),
      signed_pdf_path VARCHAR(512), initial_invoice_id INTEGER, final_invoice_id INTEGER,
      created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, sent_at TIMESTAMP, approved_at TIMESTAMP);
    INSERT INTO budgets (budget_number, issue_date, items_json, subtotal, iva_total, total_amount)
      VALUES ('P-1', '2024-01-01', '[]', 10, 2.1, 12.1);
    CREATE TABLE saved_bank_accounts (
      id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT NULL, bank_name TEXT DEFAULT '',
      iban TEXT NOT NULL, swift TEXT DEFAULT '', created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
    INSERT INTO saved_bank_accounts (label, iban) VALUES ('Main', 'ES0000');
    CREATE TABLE spendings (
      id INTEGER PRIMARY KEY AUTOINCREMENT, supplier_nif TEXT DEFAULT '', issue_date DATE,
      total DECIMAL(12,2) DEFAULT 0);
    INSERT INTO spendings (supplier_nif, total) VALUES ('A1', 5);
  )");
}

}  // namespace

TEST(StorageSchema, NewFileInMissingFoldersHoldsEveryTableAndIndexWithNoRows) {
  TempDir dir;
  // Neither a nor b exists, so the construction has to create both folders before SQLite can make
  // the file.
  const fs::path path = dir / "a" / "b" / "invoices.db";
  StorageService store(path.string());
  EXPECT_EQ(store.database().path(), path.string());
  ASSERT_TRUE(fs::exists(path));

  auto db = store.database().connect();
  const std::vector<std::string> tables = {"archived_invoice_numbers",
                                           "budgets",
                                           "column_fills",
                                           "contracts",
                                           "customers",
                                           "event_chain_starts",
                                           "eventos",
                                           "eventos_resumen",
                                           "invoice_row_count",
                                           "invoice_series_catalog",
                                           "invoices",
                                           "issuers",
                                           "noted_archives",
                                           "payments",
                                           "products",
                                           "recurring_invoice_history",
                                           "recurring_invoices",
                                           "recurring_spendings",
                                           "saved_bank_accounts",
                                           "spendings",
                                           "stock_movements",
                                           "verifactu_lifecycle_log",
                                           "verified_chain_tails"};
  EXPECT_EQ(names_of(db, "table"), tables);
  const std::vector<std::string> indexes = {"idx_archived_invoice_numbers",
                                            "idx_budget_status",
                                            "idx_contract_status",
                                            "idx_customer_nif",
                                            "idx_eventos_chain",
                                            "idx_eventos_issuer",
                                            "idx_eventos_resumen_issuer",
                                            "idx_hash_chain",
                                            "idx_invoice_aeat_status",
                                            "idx_invoice_environment",
                                            "idx_invoice_environment_generated",
                                            "idx_invoice_environment_status",
                                            "idx_invoice_generated",
                                            "idx_invoice_irpf_day",
                                            "idx_invoice_issue_day",
                                            "idx_invoice_issuer_day",
                                            "idx_invoice_issuer_generated",
                                            "idx_invoice_issuer_series_value",
                                            "idx_invoice_ledger_day",
                                            "idx_invoice_ledger_rows",
                                            "idx_invoice_number",
                                            "idx_invoice_series_number",
                                            "idx_invoice_series_number_value",
                                            "idx_issuer",
                                            "idx_lifecycle_issuer",
                                            "idx_payments_source",
                                            "idx_product_code",
                                            "idx_series_catalog_issuer",
                                            "idx_spendings_issue_date",
                                            "idx_spendings_ledger_day",
                                            "idx_spendings_supplier",
                                            "idx_stockmov_product"};
  EXPECT_EQ(names_of(db, "index"), indexes);
  // The row count's one row says there are none.
  for (const auto& t : tables) {
    // invoice_row_count is the exception: its one row holds the total and must exist from the
    // start, or an UPDATE by the counting triggers would reach nothing.
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM " + t).getInt(), t == "invoice_row_count" ? 1 : 0) << t;
  }
  EXPECT_EQ(db.execAndGet("SELECT total FROM invoice_row_count").getInt(), 0);

  const std::vector<std::string> invoice_columns = {"id",
                                                    "invoice_series",
                                                    "invoice_number",
                                                    "full_invoice_number",
                                                    "issue_date",
                                                    "due_date",
                                                    "invoice_type",
                                                    "record_type",
                                                    "issuer_nif",
                                                    "issuer_name",
                                                    "recipient_nif",
                                                    "recipient_name",
                                                    "subtotal",
                                                    "total_vat",
                                                    "total_amount",
                                                    "hash_value",
                                                    "previous_hash",
                                                    "generation_timestamp",
                                                    "timezone_offset",
                                                    "invoice_data",
                                                    "xml_content",
                                                    "docx_path",
                                                    "pdf_path",
                                                    "aeat_status",
                                                    "aeat_csv",
                                                    "aeat_response",
                                                    "aeat_submitted_at",
                                                    "created_at",
                                                    "environment",
                                                    "signed_xml",
                                                    "irpf_withheld",
                                                    "aeat_attempt_hash"};
  EXPECT_EQ(columns_of(db, "invoices"), invoice_columns);
  EXPECT_EQ(columns_of(db, "issuers").size(), 19u);
  EXPECT_EQ(columns_of(db, "products").size(), 11u);
  EXPECT_EQ(columns_of(db, "budgets").size(), 27u);
  EXPECT_EQ(columns_of(db, "spendings").size(), 24u);
}

// The file's own default rate (a row written without one) is the application's.
TEST(StorageSchema, TheTablesDefaultVatRateIsTheGeneralRate) {
  TempDir dir;
  StorageService store((dir / "invoices.db").string());
  auto db = store.database().connect();
  for (const char* table : {"products", "spendings"}) {
    SCOPED_TRACE(table);
    // dflt_value is the default as written in the table's SQL, a text, hence the conversion to a
    // number. If the two rates parted, a product saved without a rate would carry another one than
    // the application assumes.
    SQLite::Statement q(db, "SELECT dflt_value FROM pragma_table_info(?) WHERE name = 'vat_rate'");
    q.bind(1, table);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(std::stod(q.getColumn(0).getString()), kDefaultVatRate);
  }
}

TEST(StorageSchema, OlderLayoutIsUpgradedKeepingEveryRow) {
  TempDir dir;
  const std::string path = (dir / "old.db").string();
  build_old_layout(path);

  StorageService store(path);
  auto db = store.database().connect();

  auto cols = columns_of(db, "invoices");
  // Added columns go to the end of a table, so the last eight are the upgrade's. In a new file
  // created_at stands between aeat_submitted_at and environment, here it does not, so a statement
  // that relied on column positions would read the wrong field in one of the two.
  const std::vector<std::string> appended(cols.end() - 8, cols.end());
  EXPECT_EQ(appended, (std::vector<std::string>{"aeat_status", "aeat_csv", "aeat_response", "aeat_submitted_at",
                                                "environment", "signed_xml", "irpf_withheld", "aeat_attempt_hash"}));
  SQLite::Statement inv(db,
                        "SELECT hash_value, previous_hash, invoice_data, environment, aeat_status, "
                        "aeat_csv, aeat_response, aeat_submitted_at, signed_xml, aeat_attempt_hash FROM invoices "
                        "ORDER BY id");
  std::vector<std::string> hashes;
  // Old records take the values of local ones, environment local_compliance and status Local,
  // while columns 5 to 9, from aeat_csv to aeat_attempt_hash, stay null, so that no submission is
  // claimed for them.
  while (inv.executeStep()) {
    hashes.push_back(inv.getColumn(0).getString());
    EXPECT_EQ(inv.getColumn(3).getString(), "local_compliance");
    EXPECT_EQ(inv.getColumn(4).getString(), "Local");
    for (int c = 5; c <= 9; ++c) EXPECT_TRUE(inv.getColumn(c).isNull()) << c;
  }
  EXPECT_EQ(hashes, (std::vector<std::string>{"H1", "H2"}));
  // The upgrade must leave H1 and H2 and their links as they were, or the chain of the old records
  // would no longer verify.
  EXPECT_TRUE(store.invoices().verify_hash_chain("B12345678"));

  SQLite::Statement iss(db,
                        "SELECT name, activity_type, irpf_rate, default_clave_regimen, is_manager, "
                        "verifactu_commitment, verifactu_commitment_until, verifactu_ended_at FROM issuers");
  ASSERT_TRUE(iss.executeStep());
  EXPECT_EQ(iss.getColumn(0).getString(), "Acme");
  EXPECT_EQ(iss.getColumn(1).getString(), "business");
  EXPECT_DOUBLE_EQ(iss.getColumn(2).getDouble(), 15.0);
  EXPECT_EQ(iss.getColumn(3).getString(), "01");
  EXPECT_EQ(iss.getColumn(4).getInt(), 0);
  // Null, not a default: the commitment columns say nothing for an issuer who was stored before
  // they existed.
  for (int c = 5; c <= 7; ++c) EXPECT_TRUE(iss.getColumn(c).isNull()) << c;

  SQLite::Statement prod(db, "SELECT name, stock_enabled, stock_quantity, low_stock_threshold FROM products");
  ASSERT_TRUE(prod.executeStep());
  EXPECT_EQ(prod.getColumn(0).getString(), "Widget");
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(prod.getColumn(c).getInt(), 0) << c;

  SQLite::Statement bud(db, "SELECT budget_number, payment_method, banking_json FROM budgets");
  ASSERT_TRUE(bud.executeStep());
  EXPECT_EQ(bud.getColumn(0).getString(), "P-1");
  EXPECT_EQ(bud.getColumn(1).getString(), "01");
  EXPECT_EQ(bud.getColumn(2).getString(), "{}");

  SQLite::Statement acc(db, "SELECT label, issuer_nif, issuer_name FROM saved_bank_accounts");
  ASSERT_TRUE(acc.executeStep());
  EXPECT_EQ(acc.getColumn(0).getString(), "Main");
  EXPECT_EQ(acc.getColumn(1).getString(), "");
  EXPECT_EQ(acc.getColumn(2).getString(), "");

  SQLite::Statement sp(db, "SELECT supplier_nif, vat_deductible_pct FROM spendings");
  ASSERT_TRUE(sp.executeStep());
  EXPECT_EQ(sp.getColumn(0).getString(), "A1");
  EXPECT_DOUBLE_EQ(sp.getColumn(1).getDouble(), 100.0);
  // Only the add steps complete an old table: the old spendings keeps its short layout.
  EXPECT_EQ(columns_of(db, "spendings").size(), 5u);
  // Tables the old file lacked are created whole, which brings it to the same 23 as a new file.
  EXPECT_EQ(names_of(db, "table").size(), 23u);
}

TEST(StorageSchema, StartUpMarksPendingLocalRecordsAsLocalOnly) {
  // A current file, and one written before the index the marking check seeks on.
  for (const bool without_index : {false, true}) {
    SCOPED_TRACE(without_index ? "without the index" : "current file");
    TempDir dir;
    const std::string path = (dir / "invoices.db").string();
    StorageService store(path);
    // The start-up must mark the right records without this index too and must put it back, which
    // the count of 32 at the end confirms.
    if (without_index) store.database().connect().exec("DROP INDEX idx_invoice_environment_status");
    // Only a local record whose status is pending or null becomes Local. An imported or accepted
    // local record keeps its status, and so do pending production and preproduction records, which
    // still wait to be sent.
    struct Case {
      const char* env;
      Json status;
      Json after;
    } cases[] = {
        {"local_compliance", "pending", "Local"},     {"local_compliance", nullptr, "Local"},
        {"local_compliance", "imported", "imported"}, {"local_compliance", "Correcto", "Correcto"},
        {"production", "pending", "pending"},         {"preproduction", "pending", "pending"},
    };
    std::vector<std::int64_t> ids;
    {
      auto db = store.database().connect();
      int n = 0;
      for (const auto& c : cases) {
        SQLite::Statement q(db, "INSERT INTO invoices (hash_value, environment, aeat_status) VALUES (?, ?, ?)");
        q.bind(1, "H" + std::to_string(n++));
        q.bind(2, c.env);
        if (c.status.is_null())
          q.bind(3);
        else
          q.bind(3, c.status.get<std::string>());
        q.exec();
        ids.push_back(db.getLastInsertRowid());
      }
    }
    // The store above has already made this path known as up to date in this process; without
    // forgetting that, the second construction could skip the marking.
    Database::forget_schema_state(path);
    StorageService again(path);
    auto db = again.database().connect();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SQLite::Statement q(db, "SELECT aeat_status FROM invoices WHERE id = ?");
      q.bind(1, ids[i]);
      ASSERT_TRUE(q.executeStep());
      EXPECT_EQ(storage_detail::column_value(q.getColumn(0)), cases[i].after) << i;
    }
    EXPECT_EQ(names_of(db, "index").size(), 32u);
  }
}

namespace {

// Appends `count` local records of one issuer in series "B", numbered on from `from`.
void add_issuer_rows(const std::string& path, int from, int count) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  // One transaction for the whole loop means one commit for thousands of rows; if an insert
  // throws, leaving the scope rolls the batch back. The fingerprint is H and the number, so calls
  // on one file must use ranges that do not overlap.
  SQLite::Transaction tx(db);
  SQLite::Statement q(db,
                      "INSERT INTO invoices (invoice_series, invoice_number, issuer_nif, issue_date, hash_value, "
                      "environment, aeat_status) VALUES ('B', ?, 'B12345674', '2026-03-07', ?, 'local_compliance', "
                      "'Local')");
  for (int i = from; i < from + count; ++i) {
    q.bind(1, std::to_string(i));
    q.bind(2, "H" + std::to_string(i));
    q.exec();
    // A statement that has run must be reset before values are bound again; the next round then
    // replaces both bindings.
    q.reset();
  }
  tx.commit();
}

// The figure the statistics give for the invoices' rows; nullopt without statistics.
std::optional<std::int64_t> described_rows(SQLite::Database& db) {
  // SQLite makes sqlite_stat1 only when statistics are first gathered, and preparing a query on a
  // missing table would throw.
  if (!db.tableExists("sqlite_stat1")) return std::nullopt;
  // stat is a text that begins with the row count, and the cast keeps that leading number: 2000
  // 2000 1 gives 2000. The left join keeps indexes without statistics, so the first count is of
  // the full indexes and the second of the described ones.
  SQLite::Statement q(db,
                      "SELECT COUNT(l.name), COUNT(s.stat), MAX(CAST(s.stat AS INTEGER)) "
                      "FROM pragma_index_list('invoices') AS l "
                      "LEFT JOIN sqlite_stat1 AS s ON s.tbl = 'invoices' AND s.idx = l.name WHERE l.partial = 0");
  // The aggregates give one row even when nothing matches, so statistics without figures for
  // invoices show as a second count of 0.
  if (!q.executeStep() || q.getColumn(1).getInt() == 0) return std::nullopt;
  // Every index of all the table's rows is described, or none counts (a partial index that
  // holds no row has no statistics).
  EXPECT_EQ(q.getColumn(0).getInt(), q.getColumn(1).getInt());
  return q.getColumn(2).getInt64();
}

}  // namespace

TEST(StorageSchema, StartUpIssuingAndNumberingLookUpsSeekInsteadOfScanningTheRecords) {
  // On an empty file, and on one where a single issuer holds every record and the planner
  // has statistics saying so: a check of the issuer's numbers must not read its records.
  TempDir dir;
  const std::string path = (dir / "invoices.db").string();
  StorageService store(path);
  // values are bound in order to the query's parameters. Where seek is null, an index search of
  // some kind is enough; where it is set, that index must be used with those equality columns, so
  // that a check on one number does not walk through the issuer's other records.
  struct Query {
    const char* sql;
    std::vector<std::string> values;
    const char* seek;  // the plan's seek, when one is required
  } queries[] = {
      {storage_detail::kLocalRowsToMarkQuery, {}, nullptr},
      {storage_detail::kSeriesHighestNumberQuery, {"F1-2026"}, nullptr},
      {storage_detail::kIssuerHoldsNumberQuery,
       {"B12345674", "B", "7"},
       "idx_invoice_series_number (issuer_nif=? AND invoice_series=? AND invoice_number=?)"},
      {storage_detail::kIssuerSeriesHighestQuery,
       {"B12345674", "B", "0"},
       "idx_invoice_issuer_series_value (issuer_nif=? AND invoice_series=? AND <expr>=?)"},
      {storage_detail::kUnownedSeriesHighestQuery, {"B", "0"}, nullptr},
  };
  for (const bool with_statistics : {false, true}) {
    SCOPED_TRACE(with_statistics ? "one issuer's records, with statistics" : "empty file");
    if (with_statistics) {
      // 3,000 rows of one issuer and one series make issuer_nif look useless as a filter to the
      // planner, which is when it might prefer another index.
      add_issuer_rows(path, 1, 3000);
      Database::forget_schema_state(path);
      StorageService again(path);
      // The statistics belong to the part of the upgrades done after construction, so they can be
      // relied on only once this call has returned.
      again.database().finish_upgrades();
    }
    auto db = store.database().connect();
    EXPECT_EQ(described_rows(db).has_value(), with_statistics);
    for (const Query& query : queries) {
      SCOPED_TRACE(query.sql);
      // The statement is only planned, not run, and column 3 of each result row holds the readable
      // text of one step.
      SQLite::Statement plan(db, std::string("EXPLAIN QUERY PLAN ") + query.sql);
      for (std::size_t i = 0; i < query.values.size(); ++i) plan.bind(static_cast<int>(i) + 1, query.values[i]);
      int steps = 0;
      std::string details;
      while (plan.executeStep()) {
        const std::string detail = plan.getColumn(3).getString();
        details += detail + "\n";
        // SCAN means a walk over the whole table or a whole index, and TEMP B-TREE a sort of the
        // rows found; both cost more as the store grows.
        EXPECT_EQ(detail.find("SCAN invoices"), std::string::npos) << detail;
        EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
        if (detail.find("SEARCH invoices USING") != std::string::npos) ++steps;
      }
      // Without this the two checks above would pass on an empty plan as well.
      EXPECT_GT(steps, 0);
      if (query.seek) {
        EXPECT_NE(details.find(query.seek), std::string::npos) << details;
      }
    }
  }
}

TEST(StorageSchema, StatisticsAreWrittenForLargeStoresAndRenewedOnlyWhenTheyGrowTenfold) {
  TempDir dir;
  const std::string path = (dir / "invoices.db").string();
  const auto start = [&] {
    // The store's construction, then the start-up thread's part.
    Database::forget_schema_state(path);
    StorageService again(path);
    again.database().finish_upgrades();
    auto db = again.database().connect();
    return described_rows(db);
  };
  StorageService store(path);

  // A small store is left to the planner's defaults.
  add_issuer_rows(path, 1, 500);
  EXPECT_EQ(start(), std::nullopt);

  // Rows 501 to 2000 bring the store to 2,000, enough for statistics, whereas the 500 before were
  // not.
  add_issuer_rows(path, 501, 1500);
  {
    // Another writer holds the lock: the start-up neither waits nor fails, and the
    // statistics wait for a later start.
    SQLite::Database holder(path, SQLite::OPEN_READWRITE);
    // IMMEDIATE takes the write lock at once rather than at the first write. The transaction is
    // not committed, so the end of the block rolls the insert back and frees the lock for the next
    // start.
    SQLite::Transaction tx(holder, SQLite::TransactionBehavior::IMMEDIATE);
    holder.exec("INSERT INTO invoice_series_catalog (series) VALUES ('X')");
    EXPECT_EQ(start(), std::nullopt);
  }
  // The same 2,000 rows with the lock free: the start that found it taken has not put the work
  // down as done.
  const auto first = start();
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(*first, 1000);

  // Grown, but less than tenfold: the statistics stay, and the start-up takes no write
  // lock (another connection holds it).
  add_issuer_rows(path, 2001, 3000);
  {
    SQLite::Database holder(path, SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(holder, SQLite::TransactionBehavior::IMMEDIATE);
    holder.exec("INSERT INTO invoice_series_catalog (series) VALUES ('X')");
    // 5,000 rows are two and a half times the 2,000 described, so the figure of the earlier start
    // must come back unchanged.
    EXPECT_EQ(start(), first);
  }

  // Tenfold: read again.
  add_issuer_rows(path, 5001, 20000);
  // 5,000 rows and 20,000 more make 25,000, which is 12.5 times the 2,000 last described and so
  // past the limit of ten.
  const auto renewed = start();
  ASSERT_TRUE(renewed.has_value());
  EXPECT_GT(*renewed, *first * 5);  // 25,000 rows against 2,000

  // A file whose ids run far beyond its rows (a split keeps the carried rows' ids) is not
  // read again at every start.
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    // This leaves 2,000 rows, and the insert below adds one with id 900000. A growth check that
    // took the highest id for the row count would see 900,000 against 2,001 rows and renew the
    // statistics at every start.
    db.exec("DELETE FROM invoices WHERE id > 2000");
    db.exec(
        "INSERT INTO invoices (id, invoice_series, invoice_number, issuer_nif, hash_value) "
        "VALUES (900000, 'B', '900000', 'B12345674', 'H900000')");
  }
  const auto after_split = start();
  ASSERT_TRUE(after_split.has_value());
  SQLite::Database holder(path, SQLite::OPEN_READWRITE);
  SQLite::Transaction tx(holder, SQLite::TransactionBehavior::IMMEDIATE);
  holder.exec("INSERT INTO invoice_series_catalog (series) VALUES ('X')");
  EXPECT_EQ(start(), after_split);
}

TEST(StorageSchema, ConstructionOnACurrentFileNeedsNoWriteLock) {
  TempDir dir;
  const std::string path = (dir / "invoices.db").string();
  StorageService first(path);
  // The bytes are compared at the end, so even a write that changes nothing a query could show
  // would be noticed.
  const std::string before = read_file(path);

  // Another connection holds the write lock for longer than the busy wait would allow.
  {
    SQLite::Database holder(path, SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(holder, SQLite::TransactionBehavior::IMMEDIATE);
    holder.exec("INSERT INTO invoice_series_catalog (series) VALUES ('X')");

    // This process already knows the file as current; the third construction below has to inspect
    // it and must find that out by reading alone.
    EXPECT_NO_THROW(StorageService second(path));
    // Even a start-up forced to look at the file again finds nothing to do.
    Database::forget_schema_state(path);
    EXPECT_NO_THROW(StorageService third(path));
  }  // rolled back
  EXPECT_EQ(read_file(path), before);
}

TEST(StorageSchema, AFileReplacedAtThePathIsBroughtUpToDateAgain) {
  TempDir dir;
  const std::string path = (dir / "invoices.db").string();
  { StorageService store(path); }
  // A restore puts an older file in place: a new file, so the start-up looks at it again.
  const std::string old_path = (dir / "old.db").string();
  build_old_layout(old_path);
  // The rename puts a different file under a path the process already knows. forget_schema_state
  // is not called, so the start-up has to notice the change itself; otherwise the old layout would
  // be used without its missing tables and columns.
  fs::rename(old_path, path);

  StorageService store(path);
  auto db = store.database().connect();
  EXPECT_EQ(names_of(db, "table").size(), 23u);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM invoices WHERE environment = 'local_compliance'").getInt(), 2);
}

TEST(StorageSchema, AFileThatIsNoDatabaseFailsTheConstructionAndStaysUnchanged) {
  TempDir dir;
  const std::string path = (dir / "invoices.db").string();
  // A zero-length file would count as a new, empty database for SQLite, so the content has to be
  // real bytes without its header.
  const std::string text(4096, 'x');
  write_file(path, text);
  // The error is caught by hand because its code matters too: corrupt tells a damaged file from a
  // busy one. ADD_FAILURE covers a construction that does not throw at all.
  try {
    StorageService store(path);
    ADD_FAILURE() << "a file of garbage opened as a database";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), StoreErrorCode::corrupt) << e.what();
  }
  EXPECT_EQ(read_file(path), text);
}

TEST(StorageSchema, ConcurrentConstructionsOnANewFileAllSucceed) {
  TempDir dir;
  const std::string path = (dir / "invoices.db").string();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    // i is copied because the loop goes on changing it while the threads run; path and failures
    // outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      try {
        StorageService store(path);
        store.numbering().register_invoice_series("S-" + std::to_string(i));
      } catch (...) {
        // An exception that left the thread's function would end the whole program, so it is
        // counted instead.
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  StorageService store(path);
  // register_invoice_series can answer false instead of throwing when the file cannot be written,
  // so the six names are counted here to notice a lost one.
  EXPECT_EQ(store.numbering().get_invoice_series().size(), 6u);
}

TEST(StorageSchema, DefaultFileLivesInTheDataFolderAndAnExplicitPathLeavesItAlone) {
  TempDir app;
  const DataFolders folders = DataFolders::moved_to(app.path());
  TempDir dir;
  StorageService explicit_path((dir / "own.db").string());
  // Resolving the folders creates nothing, and a store with a path of its own must not touch the
  // default place either; data appears only once a store is built on database_file().
  EXPECT_FALSE(fs::exists(app / "data"));

  StorageService by_default(folders.database_file());
  EXPECT_EQ(by_default.database().path(), (app / "data" / "invoices.db").string());
  EXPECT_TRUE(fs::exists(by_default.database().path()));
}

TEST(StorageConnections, AWriterWaitsForAnotherWritersLockAndThenFailsBusy) {
  TempDir dir;
  const std::string path = (dir / "invoices.db").string();
  StorageService store(path);
  StorageService other(path);
  store.numbering().import_hash_seed("S", fake_hash("x"), "1", "01-01-2025");

  SQLite::Database holder(path, SQLite::OPEN_READWRITE);
  // Holds the write lock until the commit below. Readers could go on in write-ahead mode, but a
  // second writer has to wait.
  SQLite::Transaction tx(holder, SQLite::TransactionBehavior::IMMEDIATE);
  try {
    // Waits out the busy time first, then throws. Nothing is deleted, which is why the same call
    // can answer true after the commit.
    other.invoices().delete_invoice(fake_hash("x"));
    ADD_FAILURE() << "deleted while another writer held the lock";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), StoreErrorCode::busy) << e.what();
  }
  // The catalogue declaration answers false instead of failing.
  EXPECT_FALSE(other.numbering().register_invoice_series("A-1"));
  tx.commit();
  // Committed through one store object, seen by the other's next call.
  EXPECT_TRUE(other.invoices().delete_invoice(fake_hash("x")));
  EXPECT_TRUE(store.numbering().get_seed_records().empty());
}

TEST(StorageSchema, AFileRecreatedAtThePathGetsItsSchemaWithoutBeingForgotten) {
  TempDir dir;
  const std::string path = (dir / "invoices.db").string();
  { StorageService store(path); }
  // Deleted and made again as an empty database (the inode may well be the old one).
  fs::remove(path);
  {
    // The table t makes this a valid database without the application's tables. Judging by path or
    // inode alone, the start-up could take it for the file it already knows and skip the schema.
    SQLite::Database empty(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    empty.exec("CREATE TABLE t (x)");
  }
  StorageService store(path);
  // Needs the invoices table, so a skipped schema would show here.
  EXPECT_EQ(store.numbering().get_next_invoice_number(2026).number, "000001");
}

TEST(StorageSchema, SelectListsNameEveryColumnOfTheirTablesInOrder) {
  TempDir dir;
  StorageService store((dir / "invoices.db").string());
  auto db = store.database().connect();
  // Builds the column list in the form the constants use, names in table order joined by a comma
  // and a space. A column added to a table but not to its constant makes the two differ.
  auto joined = [&](const std::string& table) {
    std::string out;
    for (const auto& c : columns_of(db, table)) out += (out.empty() ? "" : ", ") + c;
    return out;
  };
  EXPECT_EQ(joined("spendings"), StorageService::kSpendingCols);
  EXPECT_EQ(joined("recurring_spendings"), StorageService::kRecurringSpendingCols);
  EXPECT_EQ(joined("payments"), StorageService::kPaymentCols);
}

namespace {
// A file as this version writes it, and one as an early version left it.
struct Layout {
  const char* name;
  bool old_layout;
};
constexpr Layout kLayouts[] = {{"new file", false}, {"file of an earlier version", true}};
}  // namespace

TEST(StorageSchema, FilesRunInWriteAheadLogModeAndEveryConnectionSyncsFully) {
  for (const auto& c : kLayouts) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir / "invoices.db").string();
    if (c.old_layout) build_old_layout(path);
    StorageService store(path);
    // Write-ahead mode is kept in the file, but synchronous is a setting of the connection and has
    // to be made again on every open, so one connection would not prove it.
    for (int k = 0; k < 2; ++k) {  // each connection, not just the first
      auto db = store.database().connect();
      EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
      EXPECT_EQ(db.execAndGet("PRAGMA synchronous").getInt(), 2);  // FULL
    }
  }
}

TEST(StorageSchema, FilesOfThisVersionAndOfEarlierOnesHoldNothingForeign) {
  for (const auto& c : kLayouts) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir / "invoices.db").string();
    if (c.old_layout) {
      build_old_layout(path);
    } else {
      // The store is gone at the end of this block, before the file is opened read-only below. The
      // old layout is looked at as built, without an upgrade.
      StorageService store(path);
    }
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(foreign_schema_objects(db), std::vector<std::string>{});
    // The early layout lacks the event log, which an import or restore needs for itself.
    if (!c.old_layout) {
      EXPECT_NO_THROW(check_application_database(path, "The file"));
    }
  }
}

// A live file that carries triggers or views (put there by an earlier version's import or
// another program) loses them at start-up, and keeps every record.
TEST(StorageSchema, StartUpRemovesTriggersAndViewsAndKeepsEveryRecord) {
  TempDir dir;
  const std::string path = (dir / "invoices.db").string();
  {
    StorageService store(path);
    auto db = store.database().connect();
    db.exec(
        "INSERT INTO invoices (invoice_number, issuer_nif, hash_value) VALUES ('1', 'B1', 'H1'), ('2', 'B1', 'H2')");
  }
  {
    SQLite::Database raw(path, SQLite::OPEN_READWRITE);
    // The trigger's name holds a quotation mark and further SQL, so dropping it works only if the
    // name is quoted with that mark doubled; pasted in as it stands, it would end the statement
    // early and drop invoices. Its body would delete the other rows at the next insert.
    raw.exec(
        "CREATE TRIGGER \"wipe\"\"; DROP TABLE invoices; --\" AFTER INSERT ON invoices "
        "BEGIN DELETE FROM invoices WHERE id <> NEW.id; END");
    raw.exec("CREATE VIEW all_rows AS SELECT * FROM invoices");
  }
  Database::forget_schema_state(path);
  StorageService store(path);
  auto db = store.database().connect();
  // Only the store's own triggers, which keep the row count, are left.
  EXPECT_EQ(names_of(db, "trigger"), (std::vector<std::string>{"invoice_row_added", "invoice_row_removed"}));
  EXPECT_EQ(names_of(db, "view"), std::vector<std::string>{});
  // With the wipe trigger still there this insert would leave one row. Three rows and a total of 3
  // show that it is gone and that the store's own triggers count.
  db.exec("INSERT INTO invoices (invoice_number, issuer_nif, hash_value) VALUES ('3', 'B1', 'H3')");
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM invoices").getInt(), 3);
  EXPECT_EQ(db.execAndGet("SELECT total FROM invoice_row_count").getInt(), 3);
}

TEST(StorageConnections, EveryConnectionDistrustsTheSchemaAndRefusesStructuralWrites) {
  TempDir dir;
  const std::string path = (dir / "invoices.db").string();
  StorageService store(path);
  auto live = store.database().connect();
  // A read-only connection opened by the free function is held to the same settings as the store's
  // own.
  SQLite::Database other = open_database(path, SQLite::OPEN_READONLY);
  for (SQLite::Database* db : {static_cast<SQLite::Database*>(&live), &other}) {
    EXPECT_EQ(db->execAndGet("PRAGMA trusted_schema").getInt(), 0);
    int defensive = -1;
    // A value of -1 leaves the setting alone and only reports it in the last argument.
    ASSERT_EQ(sqlite3_db_config(db->getHandle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive), SQLITE_OK);
    EXPECT_EQ(defensive, 1);
    // The pragma is taken, yet the schema table stays out of reach of plain SQL.
    db->exec("PRAGMA writable_schema = ON");
    try {
      // In defensive mode SQLite ignores writable_schema, so the delete must fail with the message
      // that the table may not be modified.
      db->exec("DELETE FROM sqlite_master WHERE type = 'index'");
      ADD_FAILURE() << "the schema table was written";
    } catch (const SQLite::Exception& e) {
      EXPECT_NE(std::string(e.what()).find("may not be modified"), std::string::npos) << e.what();
    }
  }
}

// A file that lacks the row count as this version keeps it (an earlier version dropped its
// triggers and wrote on, a trigger of the same name says otherwise, the count's table lost
// its one row or went) gets the table and the triggers anew at start-up, and its rows
// counted; a trigger of the same name with other text is foreign to a file check.
TEST(StorageSchema, AFileWithoutTheKeptRowCountAsThisVersionKeepsItIsCountedAgain) {
  // The file starts with H1 and H3 and a total of 2. In the first case one insert and one delete
  // go uncounted, so the total still happens to be right at 2 and only the missing triggers tell;
  // in the second, H4 raises it to 4 for three rows.
  const struct {
    const char* name;
    const char* damage;
    std::vector<std::string> foreign;
  } cases[] = {
      {"the triggers dropped, then rows written",
       "DROP TRIGGER invoice_row_added; DROP TRIGGER invoice_row_removed; "
       "INSERT INTO invoices (hash_value) VALUES ('H4'); DELETE FROM invoices WHERE hash_value = 'H1'",
       {}},
      {"a trigger of the same name that counts otherwise",
       "DROP TRIGGER invoice_row_added; CREATE TRIGGER invoice_row_added AFTER INSERT ON invoices BEGIN "
       "UPDATE invoice_row_count SET total = total + 2; END; INSERT INTO invoices (hash_value) VALUES ('H4')",
       {"trigger invoice_row_added"}},
      {"a second row in the count's table", "INSERT INTO invoice_row_count (total) VALUES (7)", {}},
      {"no row in the count's table", "DELETE FROM invoice_row_count", {}},
      {"the count's table dropped", "DROP TABLE invoice_row_count", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir / "invoices.db").string();
    {
      StorageService store(path);
      store.database().connect().exec(
          "INSERT INTO invoices (hash_value) VALUES ('H1'), ('H2'), ('H3'); DELETE FROM invoices WHERE hash_value = "
          "'H2'");
    }
    {
      SQLite::Database raw(path, SQLite::OPEN_READWRITE);
      raw.exec(c.damage);
      // Missing triggers, a missing table or wrong rows are not foreign objects; only a trigger
      // whose text differs from the store's own is reported, though its name matches.
      EXPECT_EQ(foreign_schema_objects(raw), c.foreign);
    }
    Database::forget_schema_state(path);
    StorageService store(path);
    auto db = store.database().connect();
    EXPECT_EQ(names_of(db, "trigger"), (std::vector<std::string>{"invoice_row_added", "invoice_row_removed"}));
    EXPECT_EQ(foreign_schema_objects(db), std::vector<std::string>{});
    // One row must be left: with two the total would be ambiguous, and with none the triggers'
    // UPDATE would reach nothing.
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM invoice_row_count").getInt(), 1);
    EXPECT_EQ(db.execAndGet("SELECT total FROM invoice_row_count").getInt64(),
              db.execAndGet("SELECT COUNT(*) FROM invoices").getInt64());
    // The renewed triggers are tested by use: the total has to move with the table on the next
    // insert.
    db.exec("INSERT INTO invoices (hash_value) VALUES ('H9')");
    EXPECT_EQ(db.execAndGet("SELECT total FROM invoice_row_count").getInt64(),
              db.execAndGet("SELECT COUNT(*) FROM invoices").getInt64());
  }
}
