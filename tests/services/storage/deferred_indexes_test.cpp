// The invoices' indexes an upgrade adds to a store that holds records: left to the start-up
// thread's finish step, with every answer the same before and after it is built.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "services/storage/payment_store.h"
#include "services/storage/storage_records.h"
#include "storage_fixture.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// The indexes the finish step builds in a store that held the invoices table.
const std::vector<std::string> kLeftToFinish = {"idx_invoice_aeat_status", "idx_invoice_issuer_series_value",
                                                "idx_invoice_ledger_rows"};

std::vector<std::string> invoice_indexes(SQLite::Database& db) {
  SQLite::Statement q(db,
                      "SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'invoices' "
                      "AND sql IS NOT NULL ORDER BY name");
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

std::vector<std::string> missing_of(SQLite::Database& db) {
  std::vector<std::string> out;
  for (const std::string& name : kLeftToFinish) {
    SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
    q.bind(1, name);
    if (!q.executeStep()) out.push_back(name);
  }
  return out;
}

// Records of two issuers over two years, in both modes, with ties of day and generation
// time, a number written two ways ("7", "07"), a hash seed, and rows without a stored
// document (which the ledger does not list).
void add_records(SQLite::Database& db) {
  struct Row {
    const char* nif;
    const char* series;
    const char* number;
    const char* day;
    const char* generated;
    const char* type;
    const char* env;
    double total;
    bool document;
  };
  const Row rows[] = {
      {"B11111111", "A", "1", "2025-03-01", "2025-03-01T10:00:00", "F1", "local_compliance", 0.1, true},
      {"B11111111", "A", "2", "2025-03-01", "2025-03-01T10:00:00", "F1", "local_compliance", 0.2, true},
      {"B11111111", "A", "07", "2025-06-02", "2025-06-02T09:00:00", "F1", "local_compliance", 0.3, true},
      {"B11111111", "A", "7", "2025-06-03", "2025-06-03T09:00:00", "F1", "local_compliance", 10.05, true},
      {"B11111111", "A", "3", "2026-01-10", "2026-01-10T09:00:00", "F1", "preproduction", 99.99, true},
      {"B11111111", "A", "4", "2026-01-10", "2026-01-10T08:00:00", "R1", "local_compliance", -5.5, true},
      {"B22222222", "A", "9", "2026-02-01", "2026-02-01T12:00:00", "F1", "local_compliance", 1234.56, true},
      {"B22222222", "B", "1", "2026-02-01", "2026-02-01T12:00:00", "F1", "local_compliance", 0.7, false},
      {"B22222222", "A", "12", "2026-02-02", "2026-02-02T12:00:00", "SEED", "local_compliance", 0, true},
      {"B11111111", "A", "5", "2026-03-01", "2026-03-01T12:00:00", "F1", "local_compliance", 3.33, true},
  };
  SQLite::Statement q(db,
                      "INSERT INTO invoices (issuer_nif, invoice_series, invoice_number, full_invoice_number, "
                      "issue_date, generation_timestamp, invoice_type, environment, total_amount, invoice_data, "
                      "recipient_nif, recipient_name, due_date, hash_value) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                      "'A0000000', 'Client', '2026-12-31', ?)");
  int n = 0;
  for (const Row& r : rows) {
    q.bind(1, r.nif);
    q.bind(2, r.series);
    q.bind(3, r.number);
    q.bind(4, std::string(r.series) + "-" + r.number);
    q.bind(5, r.day);
    q.bind(6, r.generated);
    q.bind(7, r.type);
    q.bind(8, r.env);
    q.bind(9, r.total);
    q.bind(10, r.document ? std::string(R"({"invoice_number": ")") + r.number + "\"}" : std::string());
    q.bind(11, fake_hash("row " + std::to_string(n++)));
    q.exec();
    q.reset();
  }
}

// The file as it was before upgrades 10 to 12: without the record's posting fingerprint and
// the indexes of those upgrades, nor the statuses' index (a statistics pass of a store
// whose start-up thread had not come that far).
void make_older(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  for (const std::string& name : kLeftToFinish) db.exec("DROP INDEX " + name);
  db.exec("ALTER TABLE invoices DROP COLUMN aeat_attempt_hash");
}

// Every ledger answer of a set of queries and passed-over entries, and every numbering
// answer of a set of scopes, as one text each.
std::vector<std::string> answers(const StorageService& store) {
  std::vector<std::string> out;
  const struct {
    const char* name;
    LedgerQuery query;
    std::int64_t skip;
  } ledgers[] = {
      {"everything", LedgerQuery{}, 0},
      {"past three entries", LedgerQuery{}, 3},
      {"invoices only, past two", LedgerQuery{.spendings = false}, 2},
      {"a year", LedgerQuery{.date_from = "2025", .date_to = "2025"}, 0},
      {"one counterparty", LedgerQuery{.nif = "A000"}, 1},
  };
  for (const auto& l : ledgers) {
    auto reader = store.payments().ledger(l.query);
    reader.pass_over(l.skip);
    std::string text = l.name;
    LedgerRow row;
    while (reader.next(row)) {
      text += " | " + std::to_string(row.id) + " " + row.issue_date + " " + row.number + " " + row.total.dump() + " " +
              row.recipient_name + " " + row.recipient_nif + " " + row.due_date;
    }
    const LedgerSums sums = reader.invoice_sums();
    char figures[96];
    std::snprintf(figures, sizeof figures, " = %lld %.17g %.17g", static_cast<long long>(sums.count), sums.total,
                  sums.paid);
    out.push_back(text + figures);
  }
  auto db = store.database().connect();
  for (const char* nif : {"B11111111", "B22222222", ""}) {
    for (const bool test_records : {false, true}) {
      const storage_detail::NumberingScope scope{nif, test_records};
      const auto next = storage_detail::next_invoice_number(db, 2026, "F1", "A", scope);
      const auto highest = storage_detail::series_highest(db, "A", scope);
      out.push_back(std::string(nif) + (test_records ? " test: " : ": ") + next.series + " " + next.number + " after " +
                    (highest ? highest->full_invoice_number + " of " + highest->issue_date : "none"));
    }
  }
  return out;
}

}  // namespace

TEST(DeferredIndexes, AnOlderStoreOpensWithoutThemAndTheFinishStepBuildsThemWithTheSameAnswers) {
  // Where the finish step is stopped: never; after the first index; before any.
  const struct {
    const char* name;
    int stop_after;  // indexes built before the stop; -1: none is stopped
  } cases[] = {{"one go", -1}, {"stopped after one index", 1}, {"stopped before the first", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir / "invoices.db").string();
    std::vector<std::string> expected, new_layout;
    {
      StorageService store(path);
      auto db = store.database().connect();
      // A new file has every index at once.
      EXPECT_TRUE(missing_of(db).empty());
      new_layout = invoice_indexes(db);
      add_records(db);
      expected = answers(store);
    }
    make_older(path);
    Database::forget_schema_state(path);
    StorageService older(path);
    {
      auto db = older.database().connect();
      EXPECT_EQ(missing_of(db), kLeftToFinish);
      EXPECT_TRUE(db.execAndGet("SELECT COUNT(*) FROM pragma_table_info('invoices') WHERE name = 'aeat_attempt_hash'")
                      .getInt());
    }
    EXPECT_EQ(answers(older), expected);

    int asked = 0;
    const bool done = older.database().finish_upgrades([&] { return c.stop_after < 0 || asked++ <= c.stop_after; });
    if (c.stop_after >= 0) {
      EXPECT_FALSE(done);
      auto db = older.database().connect();
      EXPECT_EQ(missing_of(db), std::vector<std::string>(kLeftToFinish.begin() + c.stop_after, kLeftToFinish.end()));
      EXPECT_EQ(answers(older), expected);
      // The next start opens without them again, and its finish step builds what is left.
      Database::forget_schema_state(path);
      StorageService next(path);
      auto again = next.database().connect();
      EXPECT_EQ(missing_of(again), std::vector<std::string>(kLeftToFinish.begin() + c.stop_after, kLeftToFinish.end()));
      EXPECT_TRUE(next.database().finish_upgrades());
    } else {
      EXPECT_TRUE(done);
    }
    auto db = older.database().connect();
    EXPECT_TRUE(missing_of(db).empty());
    EXPECT_EQ(invoice_indexes(db), new_layout);
    EXPECT_EQ(answers(older), expected);
    // Nothing is left: another finish step takes no write.
    EXPECT_TRUE(older.database().finish_upgrades());
  }
}

// Until the index over the rows the ledger lists is built, its statements read the index of
// every row in the same order, never the table in its own order.
TEST(DeferredIndexes, TheLedgerReadsTheIndexOfEveryRowUntilItsOwnIsBuilt) {
  TempDir dir;
  const std::string path = (dir / "invoices.db").string();
  StorageService store(path);
  auto db = store.database().connect();
  storage_detail::add_ledger_functions(db);
  const LedgerQuery a_year{.date_from = "2025", .date_to = "2025"};
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "built" : "not built yet");
    if (!indexed) db.exec("DROP INDEX idx_invoice_ledger_rows");
    EXPECT_EQ(storage_detail::has_ledger_rows_index(db), indexed);
    for (const std::string& sql : {storage_detail::ledger_listing_sql(a_year, true, indexed),
                                   storage_detail::ledger_days_sql(a_year, true, indexed),
                                   storage_detail::ledger_totals_sql(a_year, true, indexed)}) {
      SQLite::Statement plan(db, "EXPLAIN QUERY PLAN " + sql);
      std::string details;
      while (plan.executeStep()) details += plan.getColumn(3).getString() + "\n";
      EXPECT_NE(details.find(indexed ? "idx_invoice_ledger_rows" : "idx_invoice_ledger_day"), std::string::npos)
          << details;
      EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
    }
  }
}
