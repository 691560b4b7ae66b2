// The statements behind the screens a user opens (the register list, the issuers found in
// invoices, the payment ledger, the dashboard's period figures) read their rows off an
// index: no pass over the whole table and no sort of it, on an empty file with the
// planner's defaults and on one whose statistics the start-up wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "services/bookkeeping/payment_service.h"
#include "services/storage/invoice_rows.h"
#include "services/storage/payment_store.h"
#include "services/storage/statistics_store.h"
#include "services/storage/storage_service.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Rows enough for the start-up to write the planner's statistics: three issuers, two
// environments, ten years of days, a seed row.
void add_rows(const std::string& path, int count) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
          ") INSERT INTO invoices (invoice_series, invoice_number, issuer_nif, issue_date, invoice_type, "
          "recipient_nif, total_amount, hash_value, generation_timestamp, environment, invoice_data) "
          "SELECT 'F1', i, 'B0000000' || (i % 3), printf('%04d-%02d-01T10:00:00', 2016 + i % 10, 1 + i % 12), "
          "CASE WHEN i = 1 THEN 'SEED' ELSE 'F1' END, 'B12345678', 10, 'H' || i, printf('2026-%09d', i), "
          "CASE WHEN i % 4 = 0 THEN 'production' ELSE 'local_compliance' END, '{}' FROM n");
  db.exec("INSERT INTO spendings (issue_date, total) VALUES ('2026-01-02', 5), (NULL, 3)");
}

struct Plan {
  std::string details;
  bool scans_table = false;  // a pass over the table itself
  bool sorts = false;        // a temporary B-tree
};

Plan plan_of(SQLite::Database& db, const std::string& sql, const std::vector<std::string>& texts) {
  SQLite::Statement q(db, "EXPLAIN QUERY PLAN " + sql);
  for (std::size_t i = 0; i < texts.size(); ++i) q.bind(static_cast<int>(i) + 1, texts[i]);
  Plan plan;
  while (q.executeStep()) {
    const std::string detail = q.getColumn(3).getString();
    plan.details += detail + "\n";
    if (detail == "SCAN invoices" || detail == "SCAN spendings" || detail == "SCAN i") plan.scans_table = true;
    if (detail.find("TEMP B-TREE") != std::string::npos) plan.sorts = true;
  }
  return plan;
}

// The columns of the invoices table's rows a statement's program reads (by their place in
// the row), those read before its first `stop` operation when one is named.
std::vector<int> invoice_row_columns_read(SQLite::Database& db, const std::string& sql, const char* stop = nullptr) {
  const int table_root = db.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'invoices'").getInt();
  SQLite::Statement program(db, "EXPLAIN " + sql);
  int table_cursor = -1;
  std::vector<int> read;
  while (program.executeStep()) {
    const std::string op = program.getColumn(1).getString();
    if (stop && op == stop) break;
    const int p1 = program.getColumn(2).getInt();
    if (op == "OpenRead" && program.getColumn(3).getInt() == table_root) table_cursor = p1;
    if (op == "Column" && p1 == table_cursor) read.push_back(program.getColumn(3).getInt());
  }
  return read;
}

LedgerQuery ledger_filters(const std::string& from, const std::string& to, const std::string& nif,
                           const std::string& status) {
  LedgerQuery query;
  query.date_from = from;
  query.date_to = to;
  query.nif = nif;
  query.status = status;
  query.today = "2026-03-10";
  return query;
}

}  // namespace

TEST(ScreenQueryPlans, ListsLedgerAndPeriodFiguresReadAnIndexNeverTheWholeTable) {
  TempDir dir;
  const std::string path = (dir / "invoices.db").string();
  StorageService store(path);
  const LedgerQuery everything = ledger_filters("", "", "", "");
  const LedgerQuery a_year = ledger_filters("2017-01-01", "2017-12-31", "", "");
  const LedgerQuery narrowed = ledger_filters("2017", "2017-06", "B12", "overdue");
  const struct {
    const char* name;
    std::string sql;
    std::vector<std::string> texts;
    const char* index;  // the index the plan must name
  } queries[] = {
      {"newest invoices", storage_detail::invoice_list_sql(false, false), {}, "idx_invoice_generated"},
      {"one environment",
       storage_detail::invoice_list_sql(true, false),
       {"production"},
       "idx_invoice_environment_generated"},
      {"one issuer", storage_detail::invoice_list_sql(false, true), {"B00000001"}, "idx_invoice_issuer_generated"},
      {"one issuer and environment",
       storage_detail::invoice_list_sql(true, true),
       {"B00000001", "production"},
       "idx_invoice_issuer_generated"},
      {"issuers found in invoices", storage_detail::kIssuersWithInvoicesQuery, {}, "idx_issuer"},
      {"ledger invoices", storage_detail::ledger_listing_sql(everything, true), {}, "idx_invoice_ledger_rows"},
      {"ledger expenses", storage_detail::ledger_listing_sql(everything, false), {}, "idx_spendings_ledger_day"},
      {"ledger invoices of a year", storage_detail::ledger_listing_sql(a_year, true), {}, "idx_invoice_ledger_rows"},
      {"ledger invoices filtered", storage_detail::ledger_listing_sql(narrowed, true), {}, "idx_invoice_ledger_rows"},
      {"ledger expenses filtered", storage_detail::ledger_listing_sql(narrowed, false), {}, "idx_spendings_ledger_day"},
      {"ledger sums", storage_detail::ledger_totals_sql(everything, true), {}, "idx_invoice_ledger_rows"},
      {"ledger sums of a year", storage_detail::ledger_totals_sql(a_year, true), {}, "idx_invoice_ledger_rows"},
      {"ledger sums filtered", storage_detail::ledger_totals_sql(narrowed, true), {}, "idx_invoice_ledger_rows"},
      {"ledger invoice days", storage_detail::ledger_days_sql(a_year, true), {}, "idx_invoice_ledger_rows"},
      {"ledger expense days", storage_detail::ledger_days_sql(a_year, false), {}, "idx_spendings_ledger_day"},
      {"period figures",
       "SELECT COUNT(*), SUM(subtotal) FROM invoices" + storage_detail::period_figures_where(),
       {"2017-01-01", "2018-01-01"},
       "idx_invoice_issue_day"},
      {"period IRPF rows",
       "SELECT invoice_data FROM invoices" + storage_detail::period_figures_where(),
       {"2017-03-01", "2017-04-01"},
       "idx_invoice_issue_day"},
      {"period IRPF amounts",
       storage_detail::period_irpf_amounts_sql(),
       {"2017-01-01", "2018-01-01"},
       "idx_invoice_irpf_day"},
      // The statements of the submission store's waiting records and of a period's expenses.
      {"records waiting for AEAT",
       "SELECT id, invoice_data, hash_value, aeat_status, aeat_csv FROM invoices WHERE aeat_status = 'pending' "
       "ORDER BY id ASC",
       {},
       "idx_invoice_aeat_status"},
      {"a period's expenses",
       "SELECT id, base FROM spendings WHERE issue_date >= ? AND substr(issue_date, 1, length(?)) <= ? "
       "ORDER BY issue_date DESC, id DESC LIMIT -1",
       {"2026-01-01", "2026-12-31", "2026-12-31"},
       "idx_spendings_issue_date"},
  };
  for (const bool with_statistics : {false, true}) {
    SCOPED_TRACE(with_statistics ? "3,000 invoices, with statistics" : "empty file");
    if (with_statistics) {
      add_rows(path, 3000);
      Database::forget_schema_state(path);
      StorageService again(path);
      again.database().finish_upgrades();
    }
    auto db = store.database().connect();
    EXPECT_EQ(db.tableExists("sqlite_stat1"), with_statistics);
    storage_detail::add_ledger_functions(db);
    for (const auto& query : queries) {
      SCOPED_TRACE(query.name);
      const Plan plan = plan_of(db, query.sql, query.texts);
      EXPECT_FALSE(plan.scans_table) << plan.details;
      EXPECT_FALSE(plan.sorts) << plan.details;
      EXPECT_NE(plan.details.find(query.index), std::string::npos) << plan.details;
    }
    // The ledger's rows before a page are passed over on its index alone (the OFFSET is
    // taken before any column of their table rows is read), and its sums read the totals of
    // the rows, never the stored documents beside them.
    const int document =
        db.execAndGet("SELECT cid FROM pragma_table_info('invoices') WHERE name = 'invoice_data'").getInt();
    for (const LedgerQuery& query : {everything, a_year}) {
      EXPECT_EQ(invoice_row_columns_read(db, storage_detail::ledger_listing_sql(query, true), "IfPos"),
                std::vector<int>{})
          << query.date_from;
    }
    for (const LedgerQuery& query : {everything, a_year, narrowed}) {
      const std::vector<int> read = invoice_row_columns_read(db, storage_detail::ledger_totals_sql(query, true));
      EXPECT_EQ(std::count(read.begin(), read.end(), document), 0) << query.date_from;
    }
    // The IRPF figures are the index's: no column of a table row is read, no JSON decoded.
    const int table_root = db.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'invoices'").getInt();
    SQLite::Statement program(db, "EXPLAIN " + storage_detail::period_irpf_amounts_sql());
    int table_cursor = -1;
    while (program.executeStep()) {
      const std::string op = program.getColumn(1).getString();
      const int p1 = program.getColumn(2).getInt();
      if (op == "OpenRead" && program.getColumn(3).getInt() == table_root) table_cursor = p1;
      if (op == "Column") {
        EXPECT_NE(p1, table_cursor) << "a column of the table's row is read";
      }
      if (op == "Function") {
        EXPECT_NE(program.getColumn(5).getString().rfind("json", 0), 0u);
      }
    }
  }
}
