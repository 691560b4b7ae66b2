// The database layout and the start-up sequence that brings any older file up to it.
//
// The sequence first looks at what the file holds (a read that takes no write lock) and
// stops there when nothing is missing. Otherwise it runs, in order, only the steps that
// are needed, all inside one immediate transaction: a failed start-up leaves the file as
// it was, and a second process that starts at the same time waits and then finds the
// work done. What would keep a large store's first answer waiting (rewriting every row
// of an added column, building an index over a table that holds rows, the planner's
// statistics) is left to Database::finish_upgrades.
#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "services/storage/chain_rows.h"
#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "services/storage/invoice_table.h"
#include "services/storage/issuer_table.h"
#include "services/storage/statistics_store.h"
#include "services/storage/storage_records.h"
#include "services/storage/store_error.h"
#include "utils/invariant.h"
#include "utils/logging.h"

namespace nubelia {

std::optional<std::int64_t> kept_invoice_row_count(SQLite::Database& db) {
  // The table and both triggers in one look at the schema (the list asks on every page).
  static_assert(std::size(storage_detail::kInvoiceRowCountTriggers) == 2);
  SQLite::Statement objects(db,
                            "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = "
                            "'invoice_row_count') OR (type = 'trigger' AND tbl_name = 'invoices' AND "
                            "((name = ? AND sql = ?) OR (name = ? AND sql = ?)))");
  int i = 1;
  for (const auto& trigger : storage_detail::kInvoiceRowCountTriggers) {
    objects.bind(i++, trigger.name);
    objects.bind(i++, trigger.sql);
  }
  if (!objects.executeStep() || objects.getColumn(0).getInt() != 3) return std::nullopt;
  SQLite::Statement q(db, "SELECT total FROM invoice_row_count");
  if (!q.executeStep()) return std::nullopt;
  const std::int64_t total = q.getColumn(0).getInt64();
  if (q.executeStep()) return std::nullopt;
  return total;
}

namespace {

enum class StepKind { Table, Index, Column, LocalBackfill, BudgetSeriesKey, KeptRowCount };
using Guard = storage_detail::StepGuard;

struct Step {
  StepKind kind;
  std::string table;
  std::string name;  // table, index or column name
  std::string sql;
  Guard guard = Guard::none;
};

using storage_detail::TableDeclaration;

// The adds of a declared table's columns of one version.
void add_columns(std::vector<Step>& steps, const TableDeclaration& table, int version) {
  NUBELIA_ASSERT(version >= 2 && version <= table.version(), "an upgrade the table declares");
  const Guard guard = table.upgrades[static_cast<std::size_t>(version - 2)].guard;
  for (const auto& c : table.columns) {
    if (c.version == version) steps.push_back({StepKind::Column, table.name, c.name, add_column_sql(table, c), guard});
  }
}

// The creation of a declared table's indexes of the versions `in_version` takes.
template <class InVersion>
void add_indexes(std::vector<Step>& steps, const TableDeclaration& table, InVersion in_version) {
  for (const auto& i : table.indexes) {
    if (in_version(i.version)) steps.push_back({StepKind::Index, table.name, i.name, create_index_sql(table, i)});
  }
}

// The steps of a declared table's upgrade to `version`: its columns' adds, then its indexes.
void add_upgrade(std::vector<Step>& steps, const TableDeclaration& table, int version) {
  add_columns(steps, table, version);
  add_indexes(steps, table, [version](int v) { return v == version; });
}

// The steps that create a declared table as a new file has it: the table with the columns
// up to the version it is created with, the adds of those columns for an older file that
// lacks them, then the indexes of those versions.
void add_creation(std::vector<Step>& steps, const TableDeclaration& table) {
  steps.push_back({StepKind::Table, table.name, table.name, create_table_sql(table)});
  for (int version = 2; version <= table.created_with; ++version) add_columns(steps, table, version);
  add_indexes(steps, table, [&table](int v) { return v <= table.created_with; });
}

constexpr const char* kCustomersTable = R"(CREATE TABLE IF NOT EXISTS customers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nif TEXT UNIQUE NOT NULL,
    name TEXT NOT NULL,
    address TEXT,
    email TEXT,
    phone TEXT,
    notes TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

constexpr const char* kProductsTable = R"(CREATE TABLE IF NOT EXISTS products (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    code TEXT UNIQUE NOT NULL,
    name TEXT NOT NULL,
    price DECIMAL(10,2) NOT NULL,
    vat_rate DECIMAL(5,2) DEFAULT 21.0,
    notes TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

constexpr const char* kRecurringInvoicesTable = R"(CREATE TABLE IF NOT EXISTS recurring_invoices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    customer_nif TEXT NOT NULL,
    schedule_type TEXT NOT NULL,
    custom_days INTEGER DEFAULT NULL,
    day_of_month INTEGER DEFAULT 1,
    next_generation_date DATE NOT NULL,
    last_generated_date DATE DEFAULT NULL,
    is_active INTEGER DEFAULT 1,
    template_data TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

constexpr const char* kRecurringHistoryTable = R"(CREATE TABLE IF NOT EXISTS recurring_invoice_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    recurring_invoice_id INTEGER NOT NULL,
    generated_invoice_id INTEGER NOT NULL,
    generated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (recurring_invoice_id) REFERENCES recurring_invoices(id),
    FOREIGN KEY (generated_invoice_id) REFERENCES invoices(id)
))";

constexpr const char* kContractsTable = R"(CREATE TABLE IF NOT EXISTS contracts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title VARCHAR(255) NOT NULL,
    counterparty_name VARCHAR(255) NOT NULL,
    counterparty_email VARCHAR(255) NOT NULL,
    pdf_path VARCHAR(512) NOT NULL,
    signed_pdf_path VARCHAR(512),
    final_pdf_path VARCHAR(512),
    status VARCHAR(50) DEFAULT 'draft',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    signed_at TIMESTAMP,
    sent_at TIMESTAMP,
    completed_at TIMESTAMP,
    notes TEXT
))";

constexpr const char* kBudgetsTable = R"(CREATE TABLE IF NOT EXISTS budgets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    budget_number VARCHAR(64) NOT NULL,
    series VARCHAR(16),
    issue_date DATE NOT NULL,
    valid_until DATE,
    customer_nif VARCHAR(32),
    customer_name VARCHAR(255),
    customer_address TEXT,
    customer_email VARCHAR(255),
    items_json TEXT NOT NULL,
    subtotal REAL NOT NULL,
    iva_total REAL NOT NULL,
    irpf_rate REAL DEFAULT 0,
    irpf_total REAL DEFAULT 0,
    total_amount REAL NOT NULL,
    payment_terms TEXT,
    notes TEXT,
    status VARCHAR(24) DEFAULT 'draft',
    pdf_path VARCHAR(512),
    signed_pdf_path VARCHAR(512),
    initial_invoice_id INTEGER,
    final_invoice_id INTEGER,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    sent_at TIMESTAMP,
    approved_at TIMESTAMP,
    FOREIGN KEY (initial_invoice_id) REFERENCES invoices(id),
    FOREIGN KEY (final_invoice_id) REFERENCES invoices(id),
    UNIQUE(series, budget_number)
))";

constexpr const char* kSavedBankAccountsTable = R"(CREATE TABLE IF NOT EXISTS saved_bank_accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    label TEXT NOT NULL,
    bank_name TEXT DEFAULT '',
    iban TEXT NOT NULL,
    swift TEXT DEFAULT '',
    issuer_nif TEXT DEFAULT '',
    issuer_name TEXT DEFAULT '',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
))";

constexpr const char* kLifecycleLogTable = R"(CREATE TABLE IF NOT EXISTS verifactu_lifecycle_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    issuer_nif TEXT NOT NULL,
    action TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    reason TEXT
))";

constexpr const char* kEventosTable = R"(CREATE TABLE IF NOT EXISTS eventos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    issuer_nif TEXT NOT NULL,
    event_type TEXT NOT NULL,
    event_detail TEXT,
    hash_value TEXT UNIQUE NOT NULL,
    previous_hash TEXT DEFAULT '',
    previous_event_id TEXT DEFAULT '',
    is_first_record INTEGER NOT NULL DEFAULT 0,
    generation_timestamp TEXT NOT NULL,
    timezone_offset TEXT,
    system_info TEXT,
    signed_xml TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

constexpr const char* kEventosResumenTable = R"(CREATE TABLE IF NOT EXISTS eventos_resumen (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    issuer_nif TEXT NOT NULL,
    kind TEXT NOT NULL,
    accumulated_seconds INTEGER NOT NULL DEFAULT 0,
    last_tick_iso TEXT,
    period_start TEXT,
    period_end TEXT,
    event_counts TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// Where an issuer's event chain starts over in a file made by a database split: the event
// carried from the archive, unchanged, whose link names an event that stays in the archive.
constexpr const char* kEventChainStartsTable = R"(CREATE TABLE IF NOT EXISTS event_chain_starts (
    issuer_nif TEXT PRIMARY KEY,
    hash_value TEXT NOT NULL
))";

// Invoice numbers issued that the invoices table no longer holds: those only the archives
// of a database split hold, and those of deleted records. Per issuer, series and kind of
// record (test_records 1 for preproduction, 0 for real ones), runs of numbers in the
// numbering's six-digit form (first_number to last_number); a number in any other form is
// kept alone under its own text. Issuing refuses them as held, and a series' numbering
// goes on after the highest of them: a number once issued never names another invoice.
constexpr const char* kArchivedNumbersTable = R"(CREATE TABLE IF NOT EXISTS archived_invoice_numbers (
    issuer_nif TEXT NOT NULL,
    invoice_series TEXT NOT NULL,
    first_number INTEGER NOT NULL,
    last_number INTEGER NOT NULL,
    number_text TEXT,
    test_records INTEGER NOT NULL DEFAULT 0
))";

// The archives whose numbers archived_invoice_numbers holds, by file name: noted by the
// split that wrote the archive, or read once at a start (archives of splits made before
// those numbers were noted). An archive of the folder not listed here is read at the next
// start.
constexpr const char* kNotedArchivesTable = R"(CREATE TABLE IF NOT EXISTS noted_archives (
    archive_name TEXT PRIMARY KEY,
    noted_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

constexpr const char* kSeriesCatalogTable = R"(CREATE TABLE IF NOT EXISTS invoice_series_catalog (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series TEXT NOT NULL,
    issuer_nif TEXT DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(series, issuer_nif)
))";

constexpr const char* kSpendingsTable = R"(CREATE TABLE IF NOT EXISTS spendings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    supplier_nif TEXT DEFAULT '',
    supplier_name TEXT DEFAULT '',
    invoice_number TEXT DEFAULT '',
    issue_date DATE,
    due_date DATE,
    concept TEXT DEFAULT '',
    category TEXT DEFAULT '',
    base DECIMAL(12,2) DEFAULT 0,
    vat_rate DECIMAL(5,2) DEFAULT 21.0,
    vat_amount DECIMAL(12,2) DEFAULT 0,
    irpf_rate DECIMAL(5,2) DEFAULT 0,
    irpf_amount DECIMAL(12,2) DEFAULT 0,
    total DECIMAL(12,2) DEFAULT 0,
    vat_deductible_pct DECIMAL(5,2) DEFAULT 100.0,
    currency TEXT DEFAULT 'EUR',
    status TEXT DEFAULT 'pending',
    source TEXT DEFAULT 'manual',
    source_format TEXT DEFAULT '',
    source_path TEXT DEFAULT '',
    raw_xml TEXT,
    notes TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

constexpr const char* kRecurringSpendingsTable = R"(CREATE TABLE IF NOT EXISTS recurring_spendings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    supplier_nif TEXT DEFAULT '',
    schedule_type TEXT NOT NULL,
    custom_days INTEGER DEFAULT NULL,
    day_of_month INTEGER DEFAULT 1,
    next_generation_date DATE NOT NULL,
    last_generated_date DATE DEFAULT NULL,
    is_active INTEGER DEFAULT 1,
    template_data TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

constexpr const char* kPaymentsTable = R"(CREATE TABLE IF NOT EXISTS payments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_type TEXT NOT NULL,
    source_id INTEGER NOT NULL,
    direction TEXT NOT NULL,
    amount DECIMAL(12,2) NOT NULL DEFAULT 0,
    payment_date DATE,
    method TEXT DEFAULT '',
    reference TEXT DEFAULT '',
    notes TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

constexpr const char* kStockMovementsTable = R"(CREATE TABLE IF NOT EXISTS stock_movements (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    product_code TEXT NOT NULL,
    quantity_change INTEGER NOT NULL,
    reason TEXT DEFAULT '',
    source_type TEXT DEFAULT '',
    source_id TEXT DEFAULT '',
    balance_after INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// The last record of each issuer's chain that a whole chain check found sound, with the
// file (device and inode) it was found in: the check at start goes on from there.
constexpr const char* kVerifiedChainTailsTable = R"(CREATE TABLE IF NOT EXISTS verified_chain_tails (
    issuer_nif TEXT PRIMARY KEY,
    row_id INTEGER NOT NULL,
    hash_value TEXT NOT NULL,
    file_device INTEGER NOT NULL,
    file_inode INTEGER NOT NULL,
    verified_at TEXT NOT NULL
))";

// The columns an upgrade added whose values are written from each row's stored data after
// the start, in short transactions (so a large store's window is not kept waiting): one row
// per column still being written, with how far it has gone (fill_batch says how).
constexpr const char* kColumnFillsTable = R"(CREATE TABLE IF NOT EXISTS column_fills (
    table_name TEXT NOT NULL,
    column_name TEXT NOT NULL,
    filled_to INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (table_name, column_name)
))";

// An added column whose rows are written after the start: `set` is the UPDATE that writes
// it (no WHERE); a row it leaves NULL is one whose value only its stored document gives,
// which every reader of the column takes to mean "read the document". `index`, an index
// on the column, is built in the fill's first transaction (built as the store opens, it
// would read every row before the window). `unwritten_in_days`, when the readers of the
// column read it by the day of issue, selects the day and id of the rows of a range of days
// (first two values) after a day and id (next two) whose value is not written yet, in the
// order of `index`, which it reads alone: a range the readers ask for is written first.
struct ColumnFill {
  const char* table;
  const char* column;
  std::string set;
  const char* index;
  std::string unwritten_in_days;
};

const std::vector<ColumnFill>& column_fills() {
  static const std::vector<ColumnFill> all = {
      {"invoices", storage_detail::invoice_column("irpf_withheld"), storage_detail::irpf_withheld_fill_sql(),
       "idx_invoice_irpf_day",
       // The index holds the rows whose copy is not 0, so those whose copy is NULL as well.
       storage_detail::invoice_sql(
           "SELECT substr({issue_date}, 1, 10), {id} FROM invoices INDEXED BY idx_invoice_irpf_day "
           "WHERE substr({issue_date}, 1, 10) >= ? AND substr({issue_date}, 1, 10) < ? "
           "AND (substr({issue_date}, 1, 10), {id}) > (?, ?) AND {irpf_withheld} IS NOT 0 "
           "AND {irpf_withheld} IS NULL ORDER BY substr({issue_date}, 1, 10), {id} LIMIT ") +
           std::to_string(Database::kFillBatchRows)},
  };
  return all;
}

// The invoices' indexes of the upgrades from this version on are built after the start
// (Database::finish_upgrades) in a file that already holds the table: each reads every row,
// and each reads past the stored documents (its terms or its condition come after them in
// the row), so on a large store they would keep the window waiting. Until one is built the
// reads it serves take another road to the same rows, slower. The indexes of the earlier
// upgrades are built as the store opens: the register's and the chain's reads name one of
// them, the ledger falls back on another, and the start's own check of local records
// seeks on a third.
constexpr int kIndexesBuiltAfterStartFrom = 9;

// Those indexes, in the order of the start-up sequence, but for the ones a column fill
// builds at its end.
const std::vector<std::string>& indexes_built_after_start() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (const auto& i : storage_detail::kInvoicesTable.indexes) {
      bool fill_builds_it = false;
      for (const ColumnFill& fill : column_fills())
        fill_builds_it = fill_builds_it || i.name == std::string(fill.index);
      if (i.version >= kIndexesBuiltAfterStartFrom && !fill_builds_it) out.emplace_back(i.name);
    }
    return out;
  }();
  return all;
}

using K = StepKind;
using G = Guard;

// The start-up sequence, in its order: the order the tables and indexes of a new file have
// always been made in.
std::vector<Step> sequence() {
  std::vector<Step> steps;
  const auto add = [&steps](std::initializer_list<Step> more) { steps.insert(steps.end(), more); };
  add_creation(steps, storage_detail::kInvoicesTable);
  add({
      {K::Table, "customers", "customers", kCustomersTable},
      {K::Index, "customers", "idx_customer_nif", "CREATE INDEX IF NOT EXISTS idx_customer_nif ON customers(nif)"},
  });
  add_creation(steps, storage_detail::kIssuersTable);
  add({
      {K::Table, "products", "products", kProductsTable},
      {K::Index, "products", "idx_product_code", "CREATE INDEX IF NOT EXISTS idx_product_code ON products(code)"},
      {K::Table, "recurring_invoices", "recurring_invoices", kRecurringInvoicesTable},
      {K::Table, "recurring_invoice_history", "recurring_invoice_history", kRecurringHistoryTable},
      {K::Table, "contracts", "contracts", kContractsTable},
      {K::Index, "contracts", "idx_contract_status",
       "CREATE INDEX IF NOT EXISTS idx_contract_status ON contracts(status)"},
      {K::Table, "budgets", "budgets", kBudgetsTable},
      {K::Index, "budgets", "idx_budget_status", "CREATE INDEX IF NOT EXISTS idx_budget_status ON budgets(status)"},
      {K::Table, "saved_bank_accounts", "saved_bank_accounts", kSavedBankAccountsTable},
      {K::Column, "budgets", "payment_method", "ALTER TABLE budgets ADD COLUMN payment_method VARCHAR(4) DEFAULT '01'",
       G::any},
      {K::Column, "budgets", "banking_json", "ALTER TABLE budgets ADD COLUMN banking_json TEXT DEFAULT '{}'", G::any},
      // Files whose budget numbers were unique over all series get the per-series rule.
      {K::BudgetSeriesKey, "budgets", "budgets", ""},
      {K::Column, "saved_bank_accounts", "issuer_nif",
       "ALTER TABLE saved_bank_accounts ADD COLUMN issuer_nif TEXT DEFAULT ''", G::any},
      {K::Column, "saved_bank_accounts", "issuer_name",
       "ALTER TABLE saved_bank_accounts ADD COLUMN issuer_name TEXT DEFAULT ''", G::any},
  });
  add_upgrade(steps, storage_detail::kInvoicesTable, 3);
  add({
      // Records of local mode are never submitted: a pending or missing status means "Local".
      {K::LocalBackfill, "invoices", storage_detail::invoice_column("aeat_status"),
       storage_detail::invoice_sql(
           "UPDATE invoices SET {aeat_status} = 'Local' WHERE {environment} = 'local_compliance' "
           "AND ({aeat_status} = 'pending' OR {aeat_status} IS NULL)")
           .c_str(),
       G::any},
  });
  for (int version = 3; version <= 5; ++version) add_upgrade(steps, storage_detail::kIssuersTable, version);
  add({
      {K::Table, "verifactu_lifecycle_log", "verifactu_lifecycle_log", kLifecycleLogTable},
      {K::Index, "verifactu_lifecycle_log", "idx_lifecycle_issuer",
       "CREATE INDEX IF NOT EXISTS idx_lifecycle_issuer ON verifactu_lifecycle_log(issuer_nif, timestamp)"},
      {K::Table, "eventos", "eventos", kEventosTable},
      {K::Index, "eventos", "idx_eventos_issuer",
       "CREATE INDEX IF NOT EXISTS idx_eventos_issuer ON eventos(issuer_nif, generation_timestamp)"},
      {K::Index, "eventos", "idx_eventos_chain",
       "CREATE INDEX IF NOT EXISTS idx_eventos_chain ON eventos(hash_value, previous_hash)"},
      {K::Table, "eventos_resumen", "eventos_resumen", kEventosResumenTable},
      {K::Index, "eventos_resumen", "idx_eventos_resumen_issuer",
       "CREATE INDEX IF NOT EXISTS idx_eventos_resumen_issuer ON eventos_resumen(issuer_nif, kind)"},
      {K::Table, "event_chain_starts", "event_chain_starts", kEventChainStartsTable},
      {K::Table, "invoice_series_catalog", "invoice_series_catalog", kSeriesCatalogTable},
      {K::Index, "invoice_series_catalog", "idx_series_catalog_issuer",
       "CREATE INDEX IF NOT EXISTS idx_series_catalog_issuer ON invoice_series_catalog(issuer_nif, series)"},
      {K::Table, "spendings", "spendings", kSpendingsTable},
      {K::Index, "spendings", "idx_spendings_supplier",
       "CREATE INDEX IF NOT EXISTS idx_spendings_supplier ON spendings(supplier_nif, issue_date)"},
      {K::Table, "recurring_spendings", "recurring_spendings", kRecurringSpendingsTable},
      {K::Table, "payments", "payments", kPaymentsTable},
      {K::Index, "payments", "idx_payments_source",
       "CREATE INDEX IF NOT EXISTS idx_payments_source ON payments(source_type, source_id)"},
      {K::Table, "stock_movements", "stock_movements", kStockMovementsTable},
      {K::Index, "stock_movements", "idx_stockmov_product",
       "CREATE INDEX IF NOT EXISTS idx_stockmov_product ON stock_movements(product_code, created_at)"},
      {K::Column, "products", "stock_enabled", "ALTER TABLE products ADD COLUMN stock_enabled INTEGER DEFAULT 0",
       G::any},
      {K::Column, "products", "stock_quantity", "ALTER TABLE products ADD COLUMN stock_quantity INTEGER DEFAULT 0",
       G::any},
      {K::Column, "products", "low_stock_threshold",
       "ALTER TABLE products ADD COLUMN low_stock_threshold INTEGER DEFAULT 0", G::any},
      {K::Column, "spendings", "vat_deductible_pct",
       "ALTER TABLE spendings ADD COLUMN vat_deductible_pct DECIMAL(5,2) DEFAULT 100.0", G::any},
  });
  for (int version = 4; version <= 6; ++version) add_upgrade(steps, storage_detail::kInvoicesTable, version);
  add({
      {K::Table, "archived_invoice_numbers", "archived_invoice_numbers", kArchivedNumbersTable},
      {K::Index, "archived_invoice_numbers", "idx_archived_invoice_numbers",
       "CREATE INDEX IF NOT EXISTS idx_archived_invoice_numbers "
       "ON archived_invoice_numbers(invoice_series, issuer_nif, first_number)"},
      {K::Table, "noted_archives", "noted_archives", kNotedArchivesTable},
      // Numbers noted before test records were told apart count as real ones.
      {K::Column, "archived_invoice_numbers", "test_records",
       "ALTER TABLE archived_invoice_numbers ADD COLUMN test_records INTEGER NOT NULL DEFAULT 0", G::any},
  });
  add_upgrade(steps, storage_detail::kInvoicesTable, 7);
  add_upgrade(steps, storage_detail::kInvoicesTable, 8);
  add({
      {K::Index, "spendings", "idx_spendings_ledger_day",
       "CREATE INDEX IF NOT EXISTS idx_spendings_ledger_day ON spendings(COALESCE(issue_date, ''))"},
      {K::Table, "verified_chain_tails", "verified_chain_tails", kVerifiedChainTailsTable},
  });
  // The copies of each stored record's IRPF figure are written after the start
  // (column_fills), not as the column is added.
  add_upgrade(steps, storage_detail::kInvoicesTable, 9);
  add({
      // The expenses of a period, in the order their reports read them.
      {K::Index, "spendings", "idx_spendings_issue_date",
       "CREATE INDEX IF NOT EXISTS idx_spendings_issue_date ON spendings(issue_date)"},
      {K::Table, "column_fills", "column_fills", kColumnFillsTable},
  });
  add_upgrade(steps, storage_detail::kInvoicesTable, 10);
  add_upgrade(steps, storage_detail::kInvoicesTable, 11);
  add_upgrade(steps, storage_detail::kInvoicesTable, 12);
  add_upgrade(steps, storage_detail::kInvoicesTable, storage_detail::kInvoiceRowCountVersion);
  // The kept row count, with the triggers that keep it and its first value.
  add({{K::KeptRowCount, "invoices", "invoice_row_count", ""}});
  // The number the kept end of a chain holds, so that the record it names is still told by
  // its number once it is gone (tails kept before name none).
  add({
      {K::Column, "verified_chain_tails", "invoice_series",
       "ALTER TABLE verified_chain_tails ADD COLUMN invoice_series TEXT", G::any},
      {K::Column, "verified_chain_tails", "invoice_number",
       "ALTER TABLE verified_chain_tails ADD COLUMN invoice_number TEXT", G::any},
      {K::Column, "verified_chain_tails", "test_records",
       "ALTER TABLE verified_chain_tails ADD COLUMN test_records INTEGER NOT NULL DEFAULT 0", G::any},
  });
  return steps;
}

const std::vector<Step>& steps() {
  static const std::vector<Step> all = sequence();
  return all;
}

bool has_object(SQLite::Database& db, const char* type, const char* name) {
  SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?");
  q.bind(1, type);
  q.bind(2, name);
  return q.executeStep();
}

bool has_column(SQLite::Database& db, const char* table, const char* column) {
  SQLite::Statement q(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  q.bind(1, table);
  q.bind(2, column);
  return q.executeStep();
}

// How far the fill of `fill` has gone, nullopt when it is not (or no longer) waiting.
std::optional<std::int64_t> filled_to(SQLite::Database& db, const ColumnFill& fill) {
  if (!has_object(db, "table", "column_fills")) return std::nullopt;
  SQLite::Statement q(db, "SELECT filled_to FROM column_fills WHERE table_name = ? AND column_name = ?");
  q.bind(1, fill.table);
  q.bind(2, fill.column);
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getInt64();
}

// The indexes the start leaves to Database::finish_upgrades: those that wait for their
// column's fill (added in this pass or still under way) and, in a file that holds the
// invoices table before this pass, those built after the start. A new file gets them all
// at once, as its table is empty.
std::set<std::string> indexes_waiting(SQLite::Database& db) {
  std::set<std::string> out;
  for (const ColumnFill& fill : column_fills()) {
    if (has_object(db, "table", fill.table) && (!has_column(db, fill.table, fill.column) || filled_to(db, fill))) {
      out.insert(fill.index);
    }
  }
  if (has_object(db, "table", storage_detail::kInvoicesTable.name)) {
    out.insert(indexes_built_after_start().begin(), indexes_built_after_start().end());
  }
  return out;
}

// Whether the file holds invoices without the row count as this version keeps it.
bool lacks_kept_row_count(SQLite::Database& db) {
  return has_object(db, "table", "invoices") && !kept_invoice_row_count(db);
}

void count_invoice_rows(SQLite::Database& db) {
  db.exec("DELETE FROM invoice_row_count");
  db.exec("INSERT INTO invoice_row_count (total) SELECT COUNT(*) FROM invoices");
}

// The count's table and triggers laid down anew and the rows counted, in the caller's
// transaction: from then on every insert and delete moves the count in its own.
void lay_kept_row_count(SQLite::Database& db) {
  if (!has_object(db, "table", "invoice_row_count")) db.exec(storage_detail::kInvoiceRowCountTable);
  for (const auto& trigger : storage_detail::kInvoiceRowCountTriggers) {
    db.exec("DROP TRIGGER IF EXISTS " + std::string(trigger.name));
    db.exec(trigger.sql);
  }
  count_invoice_rows(db);
}

bool has_local_rows_to_mark(SQLite::Database& db) {
  if (!has_column(db, "invoices", "environment") || !has_column(db, "invoices", "aeat_status")) {
    return false;  // the add steps come first; the step then runs in the same pass
  }
  SQLite::Statement q(db, storage_detail::kLocalRowsToMarkQuery);
  return q.executeStep() && q.getColumn(0).getInt() != 0;
}

// A unique index on budget_number alone: the rule of files written before numbers were
// counted per series.
bool has_global_budget_number_key(SQLite::Database& db) {
  SQLite::Statement q(db,
                      "SELECT 1 FROM pragma_index_list('budgets') AS l WHERE l.\"unique\" = 1 "
                      "AND (SELECT COUNT(*) FROM pragma_index_info(l.name)) = 1 "
                      "AND (SELECT name FROM pragma_index_info(l.name)) = 'budget_number'");
  return q.executeStep();
}

// Below this many invoice records the planner's defaults serve every query well.
constexpr std::int64_t kStatisticsFloor = 1000;
// Statistics describing fewer than a tenth of the rows are read again.
constexpr std::int64_t kStatisticsGrowth = 10;

// Whether the invoices' statistics are missing for one of its indexes, or describe a
// table a tenth of its size. The highest id bounds the row count at the cost of one seek;
// only when it says stale are the rows counted (a split file keeps its ids, not its rows).
bool statistics_stale(SQLite::Database& db) {
  if (!has_object(db, "table", "invoices")) return false;
  const std::int64_t highest =
      db.execAndGet(storage_detail::invoice_sql("SELECT COALESCE(MAX({id}), 0) FROM invoices")).getInt64();
  if (highest < kStatisticsFloor) return false;
  if (!has_object(db, "table", "sqlite_stat1")) return true;
  // The first figure of a statistics row is the table's row count as its index's sample
  // estimated it; the largest estimate is the nearest. A partial index holds only some rows
  // (none gets no statistics row), so it neither counts as missing nor as the table's size.
  SQLite::Statement q(
      db,
      "SELECT COUNT(*) - COUNT(s.stat), MAX(CAST(s.stat AS INTEGER)) FROM pragma_index_list('invoices') "
      "AS l LEFT JOIN sqlite_stat1 AS s ON s.tbl = 'invoices' AND s.idx = l.name WHERE l.partial = 0");
  if (!q.executeStep()) return false;
  if (q.getColumn(0).getInt64() > 0) return true;
  const std::int64_t described = q.getColumn(1).getInt64();
  if (highest <= described * kStatisticsGrowth) return false;
  const std::int64_t rows = db.execAndGet("SELECT COUNT(*) FROM invoices").getInt64();
  return rows >= kStatisticsFloor && rows > described * kStatisticsGrowth;
}

// A bounded sample per index: exact figures would read every row of a large store, and
// the planner needs only their proportions.
void analyze_invoices(SQLite::Database& db) {
  db.exec("PRAGMA analysis_limit = 1000");
  db.exec("ANALYZE invoices");
  db.exec("PRAGMA analysis_limit = 0");
}

// The planner's statistics, after the layout is current. A file that cannot take them
// (read-only, or another writer holds its lock: not waited for) keeps the planner's
// defaults until a later start.
void refresh_statistics(SQLite::Database& db) {
  try {
    if (!statistics_stale(db)) return;
    db.setBusyTimeout(0);
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    if (!statistics_stale(db)) return;
    analyze_invoices(db);
    tx.commit();
  } catch (const SQLite::Exception& e) {
    get_logger("services.storage_service")->warn("Planner statistics not written: {}", e.what());
  }
}

bool needed(SQLite::Database& db, const Step& step, const std::set<std::string>& waiting) {
  switch (step.kind) {
    case StepKind::Table: return !has_object(db, "table", step.name.c_str());
    case StepKind::Index: return waiting.count(step.name) == 0 && !has_object(db, "index", step.name.c_str());
    case StepKind::Column:
      // A missing table gets its full definition from its create step.
      return has_object(db, "table", step.table.c_str()) && !has_column(db, step.table.c_str(), step.name.c_str());
    case StepKind::LocalBackfill: return has_local_rows_to_mark(db);
    case StepKind::BudgetSeriesKey: return has_object(db, "table", "budgets") && has_global_budget_number_key(db);
    case StepKind::KeptRowCount: return lacks_kept_row_count(db);
  }
  return false;
}

// The engine failures that count as operational: what a duplicate column, a lock, a
// read-only or unreadable file raise.
bool is_operational(int code) {
  switch (code & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_INTERNAL:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_SCHEMA: return true;
    default: return false;
  }
}

// A name as an SQL identifier; a quote inside it is doubled, so no name ends the statement.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// SQLite cannot drop a constraint in place: the table is built anew under the current
// definition, with the migrated columns, its rows (ids included), its id counter and its
// indexes carried over.
void rebuild_budgets(SQLite::Database& db) {
  std::string create = kBudgetsTable;
  create.replace(create.find("IF NOT EXISTS budgets"), 21, "budgets_next");
  db.exec(create);
  for (const Step& step : steps()) {
    if (step.kind == StepKind::Column && step.table == "budgets") {
      std::string add = step.sql;
      add.replace(add.find("TABLE budgets"), 13, "TABLE budgets_next");
      db.exec(add);
    }
  }
  std::string shared;
  {
    SQLite::Statement q(db,
                        "SELECT name FROM pragma_table_info('budgets') WHERE name IN "
                        "(SELECT name FROM pragma_table_info('budgets_next')) ORDER BY cid");
    while (q.executeStep()) shared += (shared.empty() ? "" : ", ") + quoted(q.getColumn(0).getString());
  }
  std::optional<std::int64_t> counter;
  {
    SQLite::Statement q(db, "SELECT seq FROM sqlite_sequence WHERE name = 'budgets'");
    if (q.executeStep()) counter = q.getColumn(0).getInt64();
  }
  db.exec("INSERT INTO budgets_next (" + shared + ") SELECT " + shared + " FROM budgets");
  db.exec("DROP TABLE budgets");
  db.exec("ALTER TABLE budgets_next RENAME TO budgets");
  if (counter) {
    SQLite::Statement up(db, "UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = 'budgets'");
    up.bind(1, *counter);
    if (up.exec() == 0) {
      SQLite::Statement ins(db, "INSERT INTO sqlite_sequence (name, seq) VALUES ('budgets', ?)");
      ins.bind(1, *counter);
      ins.exec();
    }
  }
  for (const Step& step : steps()) {
    if (step.kind == StepKind::Index && step.table == "budgets") db.exec(step.sql);
  }
}

void run_step(SQLite::Database& db, const Step& step) {
  if (step.kind == StepKind::BudgetSeriesKey) {
    rebuild_budgets(db);
    return;
  }
  if (step.kind == StepKind::KeptRowCount) {
    lay_kept_row_count(db);
    return;
  }
  try {
    db.exec(step.sql);
  } catch (const SQLite::Exception& e) {
    if (step.guard == Guard::any) return;
    if (step.guard == Guard::operational && is_operational(e.getErrorCode())) return;
    throw;
  }
}

// The triggers that keep the invoices' row count, each on its table with this version's
// text, word for word; any other trigger is not this application's.
bool is_own_trigger(const std::string& name, const std::string& table, const SQLite::Column& sql) {
  if (table != "invoices" || sql.isNull()) return false;
  return std::any_of(std::begin(storage_detail::kInvoiceRowCountTriggers),
                     std::end(storage_detail::kInvoiceRowCountTriggers),
                     [&](const auto& own) { return name == own.name && sql.getString() == own.sql; });
}

// Triggers and views run code of the file's own inside this application's writes and reads;
// this application makes none but the row count's, so any other one found came from
// elsewhere (an import or restore by an earlier version, another program).
std::vector<std::pair<std::string, std::string>> foreign_code(SQLite::Database& db) {
  std::vector<std::pair<std::string, std::string>> out;
  SQLite::Statement q(db,
                      "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE type IN ('trigger', 'view') "
                      "ORDER BY name");
  while (q.executeStep()) {
    const std::string type = q.getColumn(0).getString();
    const std::string name = q.getColumn(1).getString();
    if (type == "trigger" && is_own_trigger(name, q.getColumn(2).getString(), q.getColumn(3))) continue;
    out.emplace_back(type, name);
  }
  return out;
}

void bring_up_to_date(SQLite::Database& db, const std::set<std::string>& waiting = {}) {
  for (const Step& step : steps()) {
    if (needed(db, step, waiting)) run_step(db, step);
  }
}

// ---- the shape of a file's schema, compared with this version's own -----------------------

// Per table, one text for each column (with its type, NOT NULL, default, key place and
// whether it is generated), kind of table, foreign key and implicit unique index, and a
// mark for CHECK or COLLATE in its definition; per named index, its table and SQL.
struct SchemaShape {
  std::map<std::string, std::set<std::string>> tables;
  std::map<std::string, std::pair<std::string, std::string>> indexes;
};

std::string text_or_null(const SQLite::Column& c) { return c.isNull() ? std::string("null") : c.getString(); }

// The words of a definition outside quoted strings and names, upper-cased.
std::set<std::string> keywords(const std::string& sql) {
  std::set<std::string> out;
  std::string word;
  for (std::size_t i = 0; i <= sql.size(); ++i) {
    const char c = i < sql.size() ? sql[i] : ' ';
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      continue;
    }
    if (!word.empty()) out.insert(std::exchange(word, {}));
    const char close = c == '\'' ? '\'' : c == '"' ? '"' : c == '`' ? '`' : c == '[' ? ']' : '\0';
    if (close != '\0') {
      const std::size_t end = sql.find(close, i + 1);
      i = end == std::string::npos ? sql.size() : end;
    }
  }
  return out;
}

std::set<std::string> table_traits(SQLite::Database& db, const std::string& table, const std::string& sql) {
  std::set<std::string> out;
  {
    SQLite::Statement q(db, "SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?)");
    q.bind(1, table);
    while (q.executeStep()) {
      out.insert("column " + q.getColumn(0).getString() + " " + q.getColumn(1).getString() +
                 " notnull=" + q.getColumn(2).getString() + " default=" + text_or_null(q.getColumn(3)) +
                 " pk=" + q.getColumn(4).getString() + " hidden=" + q.getColumn(5).getString());
    }
  }
  {
    SQLite::Statement q(db, "SELECT type, wr, strict FROM pragma_table_list(?) WHERE schema = 'main'");
    q.bind(1, table);
    while (q.executeStep()) {
      out.insert("kind " + q.getColumn(0).getString() + " without_rowid=" + q.getColumn(1).getString() +
                 " strict=" + q.getColumn(2).getString());
    }
  }
  {
    SQLite::Statement q(db,
                        "SELECT \"table\", \"from\", \"to\", on_update, on_delete, \"match\" "
                        "FROM pragma_foreign_key_list(?)");
    q.bind(1, table);
    while (q.executeStep()) {
      out.insert("foreign key " + q.getColumn(1).getString() + " -> " + q.getColumn(0).getString() + "." +
                 text_or_null(q.getColumn(2)) + " on update " + q.getColumn(3).getString() + " on delete " +
                 q.getColumn(4).getString() + " match " + q.getColumn(5).getString());
    }
  }
  {
    // Named indexes are compared by their SQL; these are the ones the table's own
    // definition makes (UNIQUE, PRIMARY KEY).
    SQLite::Statement q(db,
                        "SELECT l.origin, l.partial, (SELECT group_concat(coalesce(i.name, '?'), ',') FROM "
                        "(SELECT name FROM pragma_index_info(l.name) ORDER BY seqno) AS i) "
                        "FROM pragma_index_list(?) AS l WHERE l.origin <> 'c'");
    q.bind(1, table);
    while (q.executeStep()) {
      out.insert("unique " + q.getColumn(0).getString() + " partial=" + q.getColumn(1).getString() + " (" +
                 text_or_null(q.getColumn(2)) + ")");
    }
  }
  const auto words = keywords(sql);
  for (const char* word : {"CHECK", "COLLATE"}) {
    if (words.count(word)) out.insert(std::string("constraint ") + word);
  }
  return out;
}

// SQLite's own tables: the AUTOINCREMENT counters and the planner's statistics.
bool is_engine_table(const std::string& name) {
  return name == "sqlite_sequence" || name == "sqlite_stat1" || name == "sqlite_stat4";
}

SchemaShape shape_of(SQLite::Database& db, std::vector<std::string>* foreign) {
  SchemaShape shape;
  SQLite::Statement q(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  while (q.executeStep()) {
    const std::string type = q.getColumn(0).getString();
    const std::string name = q.getColumn(1).getString();
    const std::string table = q.getColumn(2).getString();
    const std::string sql = text_or_null(q.getColumn(3));
    if (type == "table") {
      if (!is_engine_table(name)) shape.tables[name] = table_traits(db, name, sql);
    } else if (type == "index") {
      // Indexes a table's own definition makes have no SQL; they are among its traits.
      if (!q.getColumn(3).isNull()) shape.indexes[name] = {table, sql};
    } else if (foreign && !(type == "trigger" && is_own_trigger(name, table, q.getColumn(3)))) {
      foreign->push_back(type + " " + name);
    }
  }
  return shape;
}

// What this version lays down in an empty file, and what its split adds, computed once.
const SchemaShape& own_shape() {
  static const SchemaShape shape = [] {
    SQLite::Database db = open_database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    bring_up_to_date(db);
    for (const char* sql : kSplitFileSchema) db.exec(sql);
    return shape_of(db, nullptr);
  }();
  return shape;
}

// A unique key the start-up replaces: budget numbers unique over all series, of older files.
bool is_migrated_trait(const std::string& table, const std::string& trait) {
  return table == "budgets" && trait == "unique u partial=0 (budget_number)";
}

}  // namespace

std::vector<std::string> foreign_schema_objects(SQLite::Database& db) {
  std::vector<std::string> foreign;
  const SchemaShape theirs = shape_of(db, &foreign);
  const SchemaShape& ours = own_shape();
  for (const auto& [table, traits] : theirs.tables) {
    const auto own = ours.tables.find(table);
    if (own == ours.tables.end()) {
      foreign.push_back("table " + table);
      continue;
    }
    for (const auto& trait : traits) {
      if (!own->second.count(trait) && !is_migrated_trait(table, trait)) foreign.push_back(trait + " of " + table);
    }
  }
  for (const auto& [name, index] : theirs.indexes) {
    const auto own = ours.indexes.find(name);
    if (own == ours.indexes.end() || own->second != index) foreign.push_back("index " + name + " on " + index.first);
  }
  return foreign;
}

void recount_invoice_rows(const std::string& path) try {
  SQLite::Database db = open_database(path, SQLite::OPEN_READWRITE);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  if (!has_object(db, "table", "invoices")) return;
  if (lacks_kept_row_count(db)) {
    lay_kept_row_count(db);
  } else {
    count_invoice_rows(db);
  }
  tx.commit();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

namespace {

// Holds one connection's commits back from the disk: no sync, and no checkpoint (one without
// its syncs could leave the file torn by a power cut). The connection is the start-up
// sequence's own, closed after its pass.
class UnsyncedCommits {
 public:
  explicit UnsyncedCommits(SQLite::Database& db, bool on) : db_(on ? &db : nullptr) {
    if (!db_) return;
    db_->exec("PRAGMA wal_autocheckpoint = 0");
    db_->exec("PRAGMA synchronous = OFF");
  }
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;
  ~UnsyncedCommits() {
    if (!db_) return;
    sqlite3_exec(db_->getHandle(), "PRAGMA synchronous = FULL; PRAGMA wal_autocheckpoint = 1000", nullptr, nullptr,
                 nullptr);
  }

 private:
  SQLite::Database* db_;
};

}  // namespace

void Database::init_database(bool remove_foreign_code) const try {
  auto db = connect();
  bool any = remove_foreign_code && !foreign_code(db).empty();
  const std::set<std::string> waiting = indexes_waiting(db);
  for (const Step& step : steps()) {
    if (any) break;
    any = needed(db, step, waiting);
  }
  if (!any) return;
  // On a file that holds a store, with its log empty, the pass commits without waiting for
  // the disk: the log's first sync would also wait for every page of a file just copied (the
  // file system writes those first), and the window waits for this pass. The first sync
  // after it makes it durable (the start-up thread's emptying of the log, or any record's
  // commit); a power cut before then loses only the pass, which the next start makes again.
  // A log that holds pages (frames of an earlier use) is synced as ever.
  bool unsynced = has_object(db, "table", "invoices") && !storage_detail::log_has_pages(path_);
  for (;;) {
    const UnsyncedCommits commits(db, unsynced);
    // Looked at again under the write lock: another process may have done the work.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    if (unsynced && storage_detail::log_has_pages(path_)) {
      unsynced = false;  // written meanwhile: the pass goes again, synced
      continue;
    }
    // Dropping them loses no record; keeping them would let them act on every later write.
    const auto found = remove_foreign_code ? foreign_code(db) : std::vector<std::pair<std::string, std::string>>{};
    for (const auto& [type, name] : found) {
      get_logger("services.storage_service")->warn("Removing the {} {} that this application did not make", type, name);
      db.exec("DROP " + std::string(type == "view" ? "VIEW" : "TRIGGER") + " IF EXISTS " + quoted(name));
    }
    // A new file is small: its log is emptied as ever.
    const bool held_a_store = has_object(db, "table", "invoices");
    // The columns this pass adds to tables that hold rows are noted for their fill.
    std::vector<const ColumnFill*> added;
    for (const ColumnFill& fill : column_fills()) {
      if (has_object(db, "table", fill.table) && !has_column(db, fill.table, fill.column)) added.push_back(&fill);
    }
    bring_up_to_date(db, indexes_waiting(db));
    for (const ColumnFill* fill : added) {
      if (!has_column(db, fill->table, fill->column)) continue;
      SQLite::Statement note(
          db, "INSERT OR REPLACE INTO column_fills (table_name, column_name, filled_to) VALUES (?, ?, 0)");
      note.bind(1, fill->table);
      note.bind(2, fill->column);
      note.exec();
    }
    tx.commit();
    if (held_a_store || unsynced) keep_log_for_start_up(db);
    return;
  }
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

namespace {

// Builds the column's index (nothing when it is there), in the caller's transaction.
void build_fill_index(SQLite::Database& db, const ColumnFill& fill) {
  for (const Step& step : steps()) {
    if (step.kind == StepKind::Index && step.name == fill.index) db.exec(step.sql);
  }
}

// One transaction of the fill. The fill goes from the newest rows down, so the periods the
// screens open on (this year's) have their values first: each transaction writes the rows
// of up to kFillBatchRows ids below the lowest one written so far that hold no value yet (a
// row written since the column came has its own), then notes the place it reached; past
// the first row the fill's note is removed. The first transaction also builds the column's
// index, which readers of the column use from then on: a row not yet written is in it with
// its NULL, which sends its period to the documents, and a written one takes its place.
// Before its rows are written the index reads no more of each row than its head (the added
// column is not in the stored record yet), where built after them it would read every row
// whole. A note left by an earlier build that went up from the oldest rows is finished
// upwards. The note: 0, nothing written yet; -n, every row from id n up written; n, every
// row up to n written (the earlier build's).
// It waits its turn in the queue of the chain's appends, so an issue waits for one
// transaction at most. Returns whether rows are left.
bool fill_batch(SQLite::Database& db, const ColumnFill& fill, std::mutex& append_queue) {
  // Looked at first without the write lock: a start with no fill waiting takes none.
  if (!filled_to(db, fill)) return false;
  std::lock_guard turn(append_queue);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  const auto done_to = filled_to(db, fill);
  if (!done_to) return false;  // done meanwhile, or the file was replaced
  build_fill_index(db, fill);
  const std::string table = fill.table;
  const bool upwards = *done_to > 0;
  SQLite::Statement next(db, upwards ? "SELECT MIN(rowid) FROM " + table + " WHERE rowid > ?"
                                     : "SELECT MAX(rowid) FROM " + table + (*done_to < 0 ? " WHERE rowid < ?" : ""));
  if (*done_to != 0) next.bind(1, upwards ? *done_to : -*done_to);
  const bool any = next.executeStep() && !next.getColumn(0).isNull();
  const std::int64_t from = any ? next.getColumn(0).getInt64() : 0;
  next.reset();
  const std::string unwritten = " AND " + std::string(fill.column) + " IS NULL";
  // The ids from `low` up to `high`, both written in, and the note after them.
  std::int64_t low = from, high = from, note_after = 0;
  bool last = !any;
  if (any && upwards) {
    high = from + Database::kFillBatchRows - 1;
    note_after = high;
  } else if (any && from >= 1) {
    low = std::max<std::int64_t>(from - Database::kFillBatchRows + 1, 1);
    note_after = -low;
  } else if (any) {
    // Ids of 0 and below (a row given one by hand): all of them at once, and the fill ends.
    low = std::numeric_limits<std::int64_t>::min();
    last = true;
  }
  if (any) {
    SQLite::Statement rows(db, fill.set + " WHERE rowid >= ? AND rowid <= ?" + unwritten);
    rows.bind(1, low);
    rows.bind(2, high);
    rows.exec();
  }
  if (last) {
    SQLite::Statement done(db, "DELETE FROM column_fills WHERE table_name = ? AND column_name = ?");
    done.bind(1, fill.table);
    done.bind(2, fill.column);
    done.exec();
  } else {
    SQLite::Statement note(db, "UPDATE column_fills SET filled_to = ? WHERE table_name = ? AND column_name = ?");
    note.bind(1, note_after);
    note.bind(2, fill.table);
    note.bind(3, fill.column);
    note.exec();
  }
  tx.commit();
  return any && !last;
}

// The range of days a reader asked for that the fill writes next, if any.
std::optional<storage_detail::FillWish> next_wish(const std::string& path) {
  auto& wishes = storage_detail::fill_wishes(path);
  std::lock_guard guard(wishes.mutex);
  if (wishes.wanted.empty()) return std::nullopt;
  return wishes.wanted.back();
}

// How far the fill went in the wished range `wish`: on to `reached`, or the whole range.
void wish_went_on(const std::string& path, const storage_detail::FillWish& wish,
                  const std::optional<std::pair<std::string, std::int64_t>>& reached) {
  auto& wishes = storage_detail::fill_wishes(path);
  std::lock_guard guard(wishes.mutex);
  auto& wanted = wishes.wanted;
  const auto it = std::find_if(wanted.begin(), wanted.end(), [&](const storage_detail::FillWish& w) {
    return w.first_day == wish.first_day && w.end_day == wish.end_day;
  });
  if (it == wanted.end()) return;
  if (reached) {
    it->after_day = reached->first;
    it->after_id = reached->second;
    return;
  }
  wishes.written.emplace_back(wish.first_day, wish.end_day);
  wanted.erase(it);
}

// One transaction of the fill in a range of days a reader asked for: the next
// kFillBatchRows rows of the range whose value is not written yet, in the order of the
// column's index. The fill's note stays as it is (the rows written here are passed over
// when the fill reaches them). Answers the day and id of the last row written, none when
// the range has no more.
std::optional<std::pair<std::string, std::int64_t>> fill_wished_days(SQLite::Database& db, const ColumnFill& fill,
                                                                     const storage_detail::FillWish& wish,
                                                                     std::mutex& append_queue) {
  std::lock_guard turn(append_queue);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  if (!filled_to(db, fill)) return std::nullopt;  // done meanwhile, or the file was replaced
  build_fill_index(db, fill);
  SQLite::Statement rows(db, fill.unwritten_in_days);
  rows.bind(1, wish.first_day);
  rows.bind(2, wish.end_day);
  rows.bind(3, wish.after_day);
  rows.bind(4, wish.after_id);
  std::vector<std::int64_t> ids;
  std::optional<std::pair<std::string, std::int64_t>> last;
  while (rows.executeStep()) {
    ids.push_back(rows.getColumn(1).getInt64());
    last.emplace(rows.getColumn(0).getString(), ids.back());
  }
  rows.reset();
  SQLite::Statement write(db, fill.set + " WHERE rowid = ?");
  for (const std::int64_t id : ids) {
    write.bind(1, id);
    write.exec();
    write.reset();
  }
  tx.commit();
  if (ids.size() < static_cast<std::size_t>(Database::kFillBatchRows)) return std::nullopt;
  return last;
}

// Whether an index left to after the start is still to be built.
bool index_missing(SQLite::Database& db, const std::string& name) {
  return has_object(db, "table", storage_detail::kInvoicesTable.name) && !has_object(db, "index", name.c_str());
}

// The build of an index left to after the start, in its own transaction in the queue of the
// chain's appends; nothing when it was built meanwhile (by another process). A kill during
// the build leaves the file without it: the next start builds it again.
void build_index(SQLite::Database& db, const std::string& name, std::mutex& append_queue) {
  std::lock_guard turn(append_queue);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  if (!index_missing(db, name)) return;
  for (const Step& step : steps()) {
    if (step.kind == StepKind::Index && step.name == name) db.exec(step.sql);
  }
  tx.commit();
}

}  // namespace

bool Database::finish_upgrades(const std::function<bool()>& go_on) const {
  const auto stopped = [&go_on] { return go_on && !go_on(); };
  if (stopped()) return false;
  try {
    empty_kept_log();
  } catch (const std::exception& e) {
    get_logger("services.storage_service")->warn("The log not written: {}", e.what());
  }
  // Before the statistics, so that they describe these indexes too. Looked at first without
  // the write lock: a start with nothing to build takes none.
  bool all_built = true;
  for (const std::string& index : indexes_built_after_start()) {
    try {
      auto db = connect();
      if (!index_missing(db, index)) continue;
      if (stopped()) return false;
      build_index(db, index, append_queue(path_));
    } catch (const std::exception& e) {
      get_logger("services.storage_service")
          ->warn("The index {} was not built (the next start builds it): {}", index, e.what());
      all_built = false;
    }
  }
  try {
    auto db = connect();
    refresh_statistics(db);
  } catch (const std::exception& e) {
    get_logger("services.storage_service")->warn("The planner statistics not written: {}", e.what());
  }
  for (const ColumnFill& fill : column_fills()) {
    for (;;) {
      if (stopped()) return false;
      bool more = false;
      // A range of days a reader asked for goes before the fill's own order.
      const auto wish = fill.unwritten_in_days.empty() ? std::nullopt : next_wish(path_);
      const auto began = std::chrono::steady_clock::now();
      try {
        auto db = connect();
        if (wish) {
          wish_went_on(path_, *wish, fill_wished_days(db, fill, *wish, append_queue(path_)));
          more = true;
        } else {
          more = fill_batch(db, fill, append_queue(path_));
        }
      } catch (const std::exception& e) {
        get_logger("services.storage_service")
            ->warn("The values of {}.{} were not all written (the next start goes on): {}", fill.table, fill.column,
                   e.what());
        return false;
      }
      if (!more) break;
      // As long again for the other writers, which wait for the lock without a queue; a
      // quarter as long while a range a reader asked for is written, for the screen waits
      // on it (a writer's polls still find the lock free often enough to pass within
      // moments).
      const auto took = std::chrono::steady_clock::now() - began;
      std::this_thread::sleep_for(wish ? took / 4 : took);
    }
  }
  // Every fill is done: what readers asked of it is past.
  {
    auto& wishes = storage_detail::fill_wishes(path_);
    std::lock_guard guard(wishes.mutex);
    wishes.wanted.clear();
    wishes.written.clear();
  }
  return all_built;
}

void Database::fill_days_first(const std::string& first_day, const std::string& end_day) const {
  auto& wishes = storage_detail::fill_wishes(path_);
  std::lock_guard guard(wishes.mutex);
  const auto within = [&](const std::string& first, const std::string& end) {
    return first <= first_day && end_day <= end;
  };
  for (const auto& [first, end] : wishes.written) {
    if (within(first, end)) return;
  }
  for (const storage_detail::FillWish& w : wishes.wanted) {
    if (within(w.first_day, w.end_day)) return;
  }
  // Ranges inside the new one are part of it; a few are kept, the newest first.
  std::erase_if(wishes.wanted,
                [&](const storage_detail::FillWish& w) { return first_day <= w.first_day && w.end_day <= end_day; });
  constexpr std::size_t kWishesKept = 8;
  if (wishes.wanted.size() >= kWishesKept) wishes.wanted.erase(wishes.wanted.begin());
  wishes.wanted.push_back({first_day, end_day, "", 0});
}

}  // namespace nubelia
