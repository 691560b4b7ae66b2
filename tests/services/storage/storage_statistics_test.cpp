// Period figures and listings of issued invoices: months, quarters, years, date ranges,
// IRPF withheld and the billing overview, over issuers, environments and statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "services/storage/statistics_store.h"
#include "storage_fixture.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/timezone.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

struct Inv {
  std::string nif = "B11111111";
  std::string env = "production";
  Json type = "F1";
  Json issue_date = "2026-03-14";
  double subtotal = 100.0;
  double vat = 21.0;
  double irpf = 0.0;
  Json status = "Correcto";
};

class StorageStatistics : public StorageTest {
 protected:
  void TearDown() override { set_clock_for_tests({}); }

  std::int64_t add(const Inv& inv) {
    const std::string hash = fake_hash("inv" + std::to_string(++serial_));
    const Json data = {{"invoice_number", std::to_string(serial_)},
                       {"issue_date", inv.issue_date},
                       {"invoice_type", inv.type},
                       {"environment", inv.env},
                       {"subtotal", inv.subtotal},
                       {"total_vat", inv.vat},
                       {"total_amount", inv.subtotal + inv.vat - inv.irpf},
                       {"irpf_amount", inv.irpf}};
    return insert_row({{"invoice_number", std::to_string(serial_)},
                       {"issue_date", inv.issue_date},
                       {"invoice_type", inv.type},
                       {"issuer_nif", inv.nif},
                       {"subtotal", inv.subtotal},
                       {"total_vat", inv.vat},
                       {"total_amount", inv.subtotal + inv.vat - inv.irpf},
                       {"hash_value", hash},
                       {"environment", inv.env},
                       {"aeat_status", inv.status},
                       {"invoice_data", data.dump()}});
  }

  // kLongListing rows of issuer "A" in February 2026, many decode batches long; answers the
  // numbers ("n" of the data) the listing gives, in its order.
  static constexpr int kLongListing = 10000;
  std::vector<int> add_long_listing() {
    {
      auto db = store.database().connect();
      SQLite::Transaction tx(db);
      SQLite::Statement q(db,
                          "INSERT INTO invoices (invoice_number, issue_date, invoice_type, issuer_nif, hash_value, "
                          "aeat_status, invoice_data) VALUES (?, ?, 'F1', 'A', ?, ?, ?)");
      for (int i = 0; i < kLongListing; ++i) {
        q.bind(1, std::to_string(i));
        q.bind(2, i % 2 == 0 ? "2026-02-01" : "2026-02-02T10:00:00");  // the even rows' day comes first
        q.bind(3, fake_hash("long" + std::to_string(i)));
        if (i % 3 == 0)
          q.bind(4);
        else
          q.bind(4, "Correcto");
        q.bind(5, i % 997 == 0 ? std::string("{not json") : Json({{"n", i}}).dump());
        q.exec();
        q.reset();
      }
      tx.commit();
    }
    std::vector<int> expected;
    for (int parity : {0, 1})
      for (int i = parity; i < kLongListing; i += 2)
        if (i % 997 != 0) expected.push_back(i);
    return expected;
  }

  // Two issuers, three environments, every quarter of 2026, one invoice of 2025 and
  // one seed; amounts chosen so each period has a distinct sum.
  void add_year_fixture() {
    add({.nif = "A",
         .env = "local_compliance",
         .issue_date = "2026-01-01",
         .subtotal = 1,
         .vat = 0.21,
         .status = "Local"});
    add({.nif = "B",
         .env = "preproduction",
         .issue_date = "2026-03-31",
         .subtotal = 2,
         .vat = 0.42,
         .status = "Rechazado:1100"});
    add({.nif = "A", .env = "production", .issue_date = "2026-04-01", .subtotal = 4, .vat = 0.84, .status = "pending"});
    add({.nif = "B", .env = "production", .issue_date = "2026-08-15", .subtotal = 8, .vat = 1.68});
    add({.nif = "A", .env = "production", .issue_date = "2026-12-31", .subtotal = 16, .vat = 3.36});
    add({.nif = "A", .issue_date = "2025-12-31", .subtotal = 32, .vat = 6.72});
    add({.nif = "A", .type = "SEED", .issue_date = "2026-05-05", .subtotal = 64, .vat = 13.44, .status = "imported"});
  }

  static std::vector<std::string> numbers(const std::vector<StoredInvoiceRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.written_document()["invoice_number"].get<std::string>());
    return out;
  }

  int serial_ = 0;
};

// Each invoice's stored IRPF copy, "id=value" (NULL when not written), by id.
std::vector<std::string> irpf_copies(SQLite::Database& db) {
  std::vector<std::string> out;
  SQLite::Statement q(db, "SELECT id, irpf_withheld FROM invoices ORDER BY id");
  while (q.executeStep()) {
    out.push_back(q.getColumn(0).getString() + "=" + (q.getColumn(1).isNull() ? "NULL" : q.getColumn(1).getString()));
  }
  return out;
}

// The ids of the invoices whose IRPF copy is written, in order.
std::vector<std::int64_t> ids_with_irpf_copies(SQLite::Database& db) {
  std::vector<std::int64_t> out;
  SQLite::Statement q(db, "SELECT id FROM invoices WHERE irpf_withheld IS NOT NULL ORDER BY id");
  while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
  return out;
}

}  // namespace

TEST_F(StorageStatistics, EmptyTableGivesZerosAndEmptyLists) {
  testing::internal::CaptureStdout();
  const PeriodTotals t = store.statistics().get_statistics(2026);
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(t.subtotal, 0.0);
  EXPECT_EQ(t.to_dict().dump(), R"({"count":0,"subtotal":0.0,"vat":0.0,"total":0.0})");
  EXPECT_EQ(store.statistics().get_quarterly_statistics(2026, 2).count, 0);
  EXPECT_EQ(store.statistics().get_irpf_statistics(2026).to_dict().dump(),
            R"({"irpf_total":0.0,"irpf_invoice_count":0})");
  EXPECT_TRUE(store.statistics().get_invoices_for_quarter(2026, 1).empty());
  EXPECT_TRUE(store.statistics().get_invoices_for_date_range("2026-01-01", "2026-12-31").empty());
  EXPECT_EQ(store.statistics().get_billing_stats(2026, 3).to_dict().dump(),
            R"({"month":{"invoice_count":0,"subtotal":0,"vat":0,"total":0},)"
            R"("year":{"invoice_count":0,"subtotal":0,"vat":0,"total":0},)"
            R"("quarter":{"number":1,"vat_payable":0},"pending_aeat":0,"period":{"year":2026,"month":3}})");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(StorageStatistics, MonthsAndYearsCoverEveryIssuerEnvironmentAndStatus) {
  add_year_fixture();
  struct Case {
    std::optional<int> month;
    std::int64_t count;
    double subtotal;
  } cases[] = {
      {std::nullopt, 5, 31}, {0, 5, 31}, {1, 1, 1},  {3, 1, 2}, {4, 1, 4}, {5, 0, 0}, {8, 1, 8},
      {12, 1, 16},           {13, 0, 0}, {-1, 0, 0},
  };
  for (const auto& c : cases) {
    const PeriodTotals t = store.statistics().get_statistics(2026, c.month);
    const std::string label = c.month ? std::to_string(*c.month) : "none";
    EXPECT_EQ(t.count, c.count) << label;
    EXPECT_DOUBLE_EQ(t.subtotal, c.subtotal) << label;
    EXPECT_NEAR(t.vat, c.subtotal * 0.21, 1e-9) << label;
    EXPECT_NEAR(t.total, c.subtotal * 1.21, 1e-9) << label;
  }
  EXPECT_EQ(store.statistics().get_statistics(2025).count, 1);
  EXPECT_EQ(store.statistics().get_statistics(2024).count, 0);
}

// A period holds the days SQLite's calendar reads in it: day texts of another shape, and
// months or days out of their range, belong to no period.
TEST_F(StorageStatistics, OnlyCalendarDaysFallInAPeriod) {
  const struct {
    const char* issue_date;
    std::optional<int> month;  // the month of 2026 it counts in; none: no period
  } rows[] = {
      {"2026-02-30", 2},
      {"2026-12-31T23:59:59+01:00", 12},
      {"2026-13-01", std::nullopt},
      {"2026-00-10", std::nullopt},
      {"2026-03-32", std::nullopt},
      {"2026-3-1", std::nullopt},
      {"2026/03/01", std::nullopt},
      {"01-03-2026", std::nullopt},
  };
  double subtotal = 1;
  for (const auto& row : rows) {
    add({.nif = "A", .issue_date = row.issue_date, .subtotal = subtotal, .vat = 0});
    subtotal *= 2;
  }
  subtotal = 1;
  double year = 0;
  for (const auto& row : rows) {
    if (row.month) {
      EXPECT_DOUBLE_EQ(store.statistics().get_statistics(2026, *row.month).subtotal, subtotal) << row.issue_date;
      year += subtotal;
    }
    subtotal *= 2;
  }
  EXPECT_DOUBLE_EQ(store.statistics().get_statistics(2026).subtotal, year);
  EXPECT_EQ(store.statistics().get_statistics(2026, 3).count, 0);
  EXPECT_EQ(store.statistics().get_quarterly_statistics(2026, 1).count, 1);
}

TEST_F(StorageStatistics, QuartersAndTheFirstQuarterFallback) {
  add_year_fixture();
  struct Case {
    int quarter;
    std::int64_t count;
    double subtotal;
  } cases[] = {
      {1, 2, 3}, {2, 1, 4}, {3, 1, 8}, {4, 1, 16}, {0, 2, 3}, {5, 2, 3}, {-1, 2, 3},
  };
  for (const auto& c : cases) {
    const PeriodTotals t = store.statistics().get_quarterly_statistics(2026, c.quarter);
    EXPECT_EQ(t.count, c.count) << c.quarter;
    EXPECT_DOUBLE_EQ(t.subtotal, c.subtotal) << c.quarter;
    EXPECT_EQ(numbers(store.statistics().get_invoices_for_quarter(2026, c.quarter)).size(), std::size_t(c.count))
        << c.quarter;
  }
  EXPECT_EQ(numbers(store.statistics().get_invoices_for_quarter(2026, 1, "B")), std::vector<std::string>{"2"});
  EXPECT_EQ(numbers(store.statistics().get_invoices_for_quarter(2026, 1, "A")), std::vector<std::string>{"1"});
  EXPECT_TRUE(store.statistics().get_invoices_for_quarter(2026, 1, "C").empty());
}

TEST_F(StorageStatistics, DateRangeIncludesBothEndsWhateverFormTheDateHas) {
  add({.issue_date = "2025-12-31"});                 // 1: the day before
  add({.issue_date = "2026-01-01"});                 // 2: first day
  add({.issue_date = "2026-06-30T00:00:00"});        // 3: date-time form
  add({.issue_date = "2026-12-31"});                 // 4: last day
  add({.issue_date = "2026-12-31T00:00:00"});        // 5: last day as a date-time
  add({.issue_date = "2026-12-31T23:59:59+01:00"});  // 6: last day, late, with an offset
  add({.issue_date = "2027-01-01T00:30:00+01:00"});  // 7: the day after
  add({.issue_date = nullptr});                      // 8: no date

  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> listed;
  } cases[] = {
      {"2026-01-01", "2026-12-31", {"2", "3", "4", "5", "6"}},
      {"2026-12-31", "2026-12-31", {"4", "5", "6"}},
      {"2026-01-01", "2026-01-01", {"2"}},
      {"2026-01-01T00:00:00", "2026-12-31T00:00:00", {"2", "3", "4", "5", "6"}},
      {"2027-01-01", "2027-12-31", {"7"}},
      {"2026-12-31", "2026-01-01", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numbers(store.statistics().get_invoices_for_date_range(c.from, c.to)), c.listed)
        << c.from << ".." << c.to;
  }
  // The same date parts decide the year and the month of the figures.
  EXPECT_EQ(store.statistics().get_statistics(2026).count, 5);
  EXPECT_EQ(store.statistics().get_statistics(2026, 12).count, 3);
  EXPECT_EQ(store.statistics().get_quarterly_statistics(2027, 1).count, 1);
  EXPECT_EQ(store.statistics().get_statistics(2025).count, 1);
}

TEST_F(StorageStatistics, ListingsCarryRowFieldsAndSkipWhatIsNoInvoice) {
  const auto a = add({.nif = "A", .issue_date = "2026-02-02", .status = nullptr});
  const auto b = add({.nif = "B", .issue_date = "2026-02-01", .status = ""});
  const auto c = add({.nif = "A", .issue_date = "2026-02-01", .status = "Local"});
  add({.type = "SEED", .issue_date = "2026-02-01"});
  add({.type = nullptr, .issue_date = "2026-02-01"});
  insert_row({{"issue_date", "2026-02-01"}, {"invoice_type", "F1"}, {"hash_value", "NODATA"}});
  insert_row(
      {{"issue_date", "2026-02-01"}, {"invoice_type", "F1"}, {"hash_value", "BAD"}, {"invoice_data", "{not json"}});

  const auto rows = store.statistics().get_invoices_for_date_range("2026-02-01", "2026-02-28");
  ASSERT_EQ(rows.size(), 3u);
  // Same day: lower id first; then the later day.
  EXPECT_EQ(rows[0].id, b);
  EXPECT_EQ(rows[1].id, c);
  EXPECT_EQ(rows[2].id, a);
  EXPECT_EQ(rows[0].aeat_status, "pending");
  EXPECT_EQ(rows[1].aeat_status, "Local");
  EXPECT_EQ(rows[2].aeat_status, "pending");
  EXPECT_EQ(rows[2].hash_value, column(a, "hash_value").get<std::string>());
  EXPECT_EQ(rows[2].written_document()["invoice_type"], "F1");  // the stored data is kept
  EXPECT_EQ(store.statistics().get_invoices_for_quarter(2026, 1).size(), 3u);
  EXPECT_EQ(store.statistics().get_invoices_for_date_range("2026-02-01", "2026-02-28", "A").size(), 2u);
  // Rows without readable data still count in the figures, which read the columns.
  EXPECT_EQ(store.statistics().get_statistics(2026, 2).count, 5);

  insert_row(
      {{"issue_date", "2026-02-01"}, {"invoice_type", "F1"}, {"hash_value", "LIST"}, {"invoice_data", "[1, 2]"}});
  EXPECT_THROW(store.statistics().get_invoices_for_date_range("2026-02-01", "2026-02-28"), InvalidValueError);
}

// A listing of many batches is decoded by several tasks: it still comes back whole and in
// order, rows without readable data left out wherever they fall, and a row that is JSON but
// no record fails the listing however deep into it it lies.
TEST_F(StorageStatistics, LongListingKeepsItsOrderAndItsFailures) {
  const std::vector<int> expected = add_long_listing();

  const auto rows = store.statistics().get_invoices_for_date_range("2026-02-01", "2026-02-28", "A");
  std::vector<int> listed;
  for (const auto& r : rows) listed.push_back(r.written_document()["n"].get<int>());
  EXPECT_EQ(listed, expected);
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t k = 0; k < rows.size(); k += 1111) {
    const int n = expected[k];
    EXPECT_EQ(rows[k].id, n + 1) << n;
    EXPECT_EQ(rows[k].hash_value, fake_hash("long" + std::to_string(n))) << n;
    EXPECT_EQ(rows[k].aeat_status, n % 3 == 0 ? "pending" : "Correcto") << n;
  }

  // Listed after the even rows, in the middle of the listing.
  insert_row({{"issue_date", "2026-02-01"},
              {"invoice_type", "F1"},
              {"issuer_nif", "A"},
              {"hash_value", "LIST"},
              {"invoice_data", "[1, 2]"}});
  EXPECT_THROW(store.statistics().get_invoices_for_date_range("2026-02-01", "2026-02-28", "A"), InvalidValueError);
}

// A cursor read part-way and dropped lets its decoding tasks and its connection go: the
// store reads and writes on, and a cursor whose read fails gives no more rows.
TEST_F(StorageStatistics, APeriodCursorEndsWhereItsReaderStopsOrItsReadFails) {
  const std::vector<int> expected = add_long_listing();
  {
    auto cursor = store.statistics().read_invoices_in_date_range("2026-02-01", "2026-02-28", "A");
    for (std::size_t k = 0; k < 3000; ++k) {
      auto row = cursor.next();
      ASSERT_TRUE(row) << k;
      EXPECT_EQ(row->written_document()["n"].get<int>(), expected[k]) << k;
    }
  }
  // Listed after the even rows, in the middle of the listing.
  insert_row({{"issue_date", "2026-02-01"},
              {"invoice_type", "F1"},
              {"issuer_nif", "A"},
              {"hash_value", "LIST"},
              {"invoice_data", "[1, 2]"}});
  auto cursor = store.statistics().read_invoices_in_date_range("2026-02-01", "2026-02-28", "A");
  std::size_t given = 0;
  EXPECT_THROW(
      {
        while (cursor.next()) ++given;
      },
      InvalidValueError);
  EXPECT_LE(given, expected.size() / 2 + 1);
  EXPECT_FALSE(cursor.next());
}

// The listings build each record from the parser's events themselves; the record must be
// the one Json::parse gives, members in the same order (a repeated name keeps its first
// place and its last value), numbers of the same kinds, texts unchanged.
TEST_F(StorageStatistics, ListedRecordsAreWhatTheParserGives) {
  const std::vector<std::string> texts = {
      R"({})",
      R"({"b": 1, "a": {"z": [], "y": {}}, "c": [1, -2, 3.5, -0.0, 1e300, 18446744073709551615, true, null]})",
      R"({"n": 1, "m": 2, "n": {"again": [{"k": 1, "k": 2}]}, "o": "\u00e9\n\"x\"", "m": [[], [{}]]})",
      R"(  {"items": [{"quantity": 2, "unit_price": "49.95", "vat_rate": 21}], "recipient": {"nif": 7}}  )",
      R"({"db_id": "stored", "aeat_status": 5, "x": "Ñandú"})",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    insert_row({{"issue_date", "2026-05-01"},
                {"invoice_type", "F1"},
                {"hash_value", fake_hash("parse" + std::to_string(i))},
                {"aeat_status", "Correcto"},
                {"invoice_data", texts[i]}});
  }
  const auto rows = store.statistics().get_invoices_for_date_range("2026-05-01", "2026-05-01");
  ASSERT_EQ(rows.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Json expected = Json::parse(texts[i]);
    EXPECT_EQ(rows[i].written_document().dump(), expected.dump()) << texts[i];
    EXPECT_EQ(rows[i].written_document(), expected) << texts[i];
    EXPECT_EQ(rows[i].id, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].hash_value, fake_hash("parse" + std::to_string(i)));
    EXPECT_EQ(rows[i].aeat_status, "Correcto");
  }
}

TEST_F(StorageStatistics, IrpfFiguresCountOnlyPositiveWithholdings) {
  add({.issue_date = "2026-05-01", .irpf = 0.1});
  add({.issue_date = "2026-05-02", .irpf = 0.2});
  add({.issue_date = "2026-05-03", .irpf = 0.0});
  add({.type = "R1", .issue_date = "2026-05-04", .subtotal = -100, .irpf = -15.0});
  add({.type = "SEED", .issue_date = "2026-05-04", .irpf = 99});
  add({.issue_date = "2026-06-01", .irpf = 15.0});
  insert_row({{"issue_date", "2026-05-05"},
              {"invoice_type", "F1"},
              {"hash_value", "T"},
              {"invoice_data", R"({"irpf_amount": "15.5"})"}});
  insert_row({{"issue_date", "2026-05-05"},
              {"invoice_type", "F1"},
              {"hash_value", "U"},
              {"invoice_data", R"({"irpf_amount": "n/a"})"}});
  insert_row(
      {{"issue_date", "2026-05-05"}, {"invoice_type", "F1"}, {"hash_value", "V"}, {"invoice_data", "{not json"}});
  insert_row({{"issue_date", "2026-05-05"},
              {"invoice_type", "F1"},
              {"hash_value", "W"},
              {"invoice_data", R"({"no_irpf": 1})"}});

  const IrpfStatistics may = store.statistics().get_irpf_statistics(2026, 5);
  EXPECT_DOUBLE_EQ(may.irpf_total, 15.8);
  EXPECT_EQ(may.irpf_invoice_count, 3);
  const IrpfStatistics year = store.statistics().get_irpf_statistics(2026);
  EXPECT_DOUBLE_EQ(year.irpf_total, 30.8);
  EXPECT_EQ(year.irpf_invoice_count, 4);
  EXPECT_EQ(store.statistics().get_irpf_statistics(2026, 4).irpf_invoice_count, 0);

  TempDir other;
  StorageService small{(other / "invoices.db").string()};
  auto db = small.database().connect();
  db.exec(R"(INSERT INTO invoices (issue_date, invoice_type, hash_value, invoice_data) VALUES
             ('2026-05-01', 'F1', 'A', '{"irpf_amount": 0.1}'), ('2026-05-01', 'F1', 'B', '{"irpf_amount": 0.2}'))");
  EXPECT_EQ(small.statistics().get_irpf_statistics(2026, 5).to_dict().dump(),
            R"({"irpf_total":0.3,"irpf_invoice_count":2})");
  // A member that is no number is read as the reports read it: the withholding of the
  // record's lines and rate; lines the reports cannot read fail here as there.
  db.exec(R"(INSERT INTO invoices (issue_date, invoice_type, hash_value, invoice_data) VALUES
             ('2026-05-01', 'F1', 'C', '{"irpf_amount": null, "irpf_rate": 15,
               "items": [{"quantity": 1, "unit_price": 100, "vat_rate": 21}]}'))");
  EXPECT_EQ(small.statistics().get_irpf_statistics(2026, 5).to_dict().dump(),
            R"({"irpf_total":15.3,"irpf_invoice_count":3})");
  db.exec(R"(INSERT INTO invoices (issue_date, invoice_type, hash_value, invoice_data) VALUES
             ('2026-05-01', 'F1', 'D', '{"irpf_amount": [], "items": 5}'))");
  EXPECT_THROW(small.statistics().get_irpf_statistics(2026, 5), InvalidValueError);
}

// The IRPF figures add up each record's stored copy of its amount, off their index; a
// period holding a row whose copy is missing, or whose document alone can settle it (an
// amount written as text), is read from the documents. The figures are the same either
// way: with the copies, without the index, after an upgrade that fills the copies of the
// rows already stored, and after a data correction changes an amount.
TEST_F(StorageStatistics, IrpfFiguresReadTheStoredCopiesAndTheDocumentsAlike) {
  for (int day = 1; day <= 28; ++day) {
    const std::string date = "2026-03-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
    add({.issue_date = date, .irpf = day % 3 == 0 ? 0.0 : 0.1 * day});
    add({.issue_date = date + "T10:00:00", .irpf = 1.15});
  }
  add({.type = "R1", .issue_date = "2026-03-05", .subtotal = -10, .irpf = -1.5});
  insert_row({{"issue_date", "2026-04-02"},
              {"invoice_type", "F1"},
              {"hash_value", "TEXT"},
              {"invoice_data", R"({"irpf_amount": "2.25"})"}});
  const std::int64_t april = add({.issue_date = "2026-04-03", .irpf = 1.0});
  const struct {
    std::optional<int> month;
    const char* figures;
  } rows[] = {
      {3, R"({"irpf_total":59.3,"irpf_invoice_count":47})"},
      {4, R"({"irpf_total":3.25,"irpf_invoice_count":2})"},
      {std::nullopt, R"({"irpf_total":62.55,"irpf_invoice_count":49})"},
  };
  const auto figures = [&] {
    std::vector<std::string> out;
    for (const auto& row : rows)
      out.push_back(store.statistics().get_irpf_statistics(2026, row.month).to_dict().dump());
    return out;
  };
  const std::vector<std::string> from_documents = figures();  // rows written here have no copy
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(from_documents[i], rows[i].figures) << i;

  auto db = store.database().connect();
  const auto missing_copies = [&db] {
    return db.execAndGet("SELECT COUNT(*) FROM invoices WHERE irpf_withheld IS NULL").getInt();
  };
  db.exec(storage_detail::irpf_withheld_fill_sql());
  EXPECT_EQ(missing_copies(), 1);  // the amount written as text
  EXPECT_EQ(figures(), from_documents);
  db.exec("DROP INDEX idx_invoice_irpf_day");
  EXPECT_EQ(figures(), from_documents);

  db.exec("ALTER TABLE invoices DROP COLUMN irpf_withheld");
  Database::forget_schema_state(store.database().path());
  StorageService again(store.database().path());
  // The copies, and then their index, are written after the start; the figures are the
  // documents' meanwhile.
  const auto indexed = [&db] {
    return db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_invoice_irpf_day'").getInt();
  };
  EXPECT_EQ(indexed(), 0);
  EXPECT_EQ(figures(), from_documents);
  EXPECT_TRUE(again.database().finish_upgrades());
  EXPECT_EQ(missing_copies(), 1);
  EXPECT_EQ(indexed(), 1);
  EXPECT_EQ(figures(), from_documents);

  ASSERT_TRUE(store.submissions().update_invoice_data(april, {{"irpf_amount", 3.0}}));
  EXPECT_EQ(store.statistics().get_irpf_statistics(2026, 4).to_dict().dump(),
            R"({"irpf_total":5.25,"irpf_invoice_count":2})");
  EXPECT_EQ(db.execAndGet("SELECT irpf_withheld FROM invoices WHERE id = " + std::to_string(april)).getDouble(), 3.0);
}

// A store written before the copies existed starts at once: its copies are written after
// the start in short transactions, one per kFillBatchRows ids, the newest rows first and
// the index in the first, while the figures stay the documents'. The copies end as one
// UPDATE over the whole table writes them; a fill stopped after some transactions (a kill)
// goes on at the next start, as does one an earlier build began from the oldest rows; a
// row that got its copy from a writer meanwhile keeps it.
TEST_F(StorageStatistics, CopiesOfAnUpgradedStoreAreWrittenAfterTheStartAndGoOnAfterAStop) {
  constexpr std::int64_t kSpacing = Database::kFillBatchRows;  // one row per transaction
  const std::vector<const char*> data = {
      R"({"irpf_amount": 2.5})",
      R"({"irpf_amount": 4})",
      R"({"irpf_amount": "2.25"})",
      R"({"other": 1})",
      "not json",
      R"({"irpf_amount": "1.5"})",
      R"({"irpf_amount": 0.75})",
      R"({"irpf_amount": 3.5})",
  };
  for (std::size_t i = 0; i < data.size(); ++i) {
    insert_row({{"id", static_cast<std::int64_t>(i) * kSpacing + 1},
                {"issue_date", "2026-05-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1)},
                {"invoice_type", "F1"},
                {"hash_value", "H" + std::to_string(i)},
                {"invoice_data", data[i]}});
  }
  auto db = store.database().connect();
  const auto copies = [&db] { return irpf_copies(db); };
  const auto figures = [this] {
    return store.statistics().get_irpf_statistics(2026, 5).to_dict().dump() + " " +
           store.statistics().get_irpf_statistics(2026, std::nullopt).to_dict().dump();
  };
  // The fill's note.
  const auto waiting = [&db] {
    return db.execAndGet("SELECT COUNT(*) FROM column_fills WHERE column_name = 'irpf_withheld'").getInt();
  };
  const auto indexed = [&db] {
    return db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_invoice_irpf_day'").getInt();
  };
  const auto written_ids = [&db] { return ids_with_irpf_copies(db); };
  db.exec(storage_detail::irpf_withheld_fill_sql());
  const std::vector<std::string> one_update = copies();
  const std::string expected_figures = figures();
  // This test follows the fill's own order: a read of the figures while copies are missing
  // asks the fill to write its period first (the next test), which is forgotten here.
  const auto forget_what_reads_asked = [this] {
    auto& wishes = storage_detail::fill_wishes(path);
    std::lock_guard guard(wishes.mutex);
    wishes.wanted.clear();
  };

  const struct {
    const char* name;
    int stop_after;     // transactions before the stop; 0: none
    std::int64_t note;  // the fill's note as the start finds it (0: as the upgrade leaves it)
    std::vector<std::int64_t> written_at_stop;
  } cases[] = {
      {"one go", 0, 0, {}},
      {"stopped after two transactions", 2, 0, {6 * kSpacing + 1, 7 * kSpacing + 1}},
      {"stopped before the first", -1, 0, {}},
      // An earlier build went up from the oldest rows and wrote the first three.
      {"an earlier build's note, stopped after one transaction", 1, 3 * kSpacing, {3 * kSpacing + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.exec("DROP INDEX IF EXISTS idx_invoice_irpf_day");
    db.exec("ALTER TABLE invoices DROP COLUMN irpf_withheld");
    db.exec("DELETE FROM invoices WHERE id > 100000");
    Database::forget_schema_state(path);
    StorageService again(path);
    EXPECT_EQ(waiting(), 1);
    EXPECT_EQ(indexed(), 0);
    if (c.note > 0) {
      db.exec(storage_detail::irpf_withheld_fill_sql() + " WHERE id <= " + std::to_string(c.note));
      db.exec("UPDATE column_fills SET filled_to = " + std::to_string(c.note));
    }
    const std::vector<std::int64_t> written_before = written_ids();
    EXPECT_EQ(figures(), expected_figures);  // answered before the fill
    forget_what_reads_asked();

    int asked = 0;
    bool written_meanwhile = false;
    const bool done = again.database().finish_upgrades([&] {
      ++asked;
      if (asked == 3 && c.note == 0) {
        // Part-way: the newest copy written and the index built, the others still missing,
        // the figures the same.
        EXPECT_EQ(figures(), expected_figures);
        forget_what_reads_asked();
        EXPECT_EQ(written_ids(), std::vector<std::int64_t>{7 * kSpacing + 1});
        EXPECT_EQ(indexed(), 1);
      }
      if (asked == 3 && c.stop_after == 0) {
        db.exec(
            "INSERT INTO invoices (id, issue_date, invoice_type, hash_value, invoice_data, irpf_withheld) "
            "VALUES (200001, '2026-06-01', 'F1', 'HN', '{\"irpf_amount\": 1}', 9.5)");
        written_meanwhile = true;
      }
      return c.stop_after == 0 || asked <= c.stop_after + 1;
    });
    if (c.stop_after != 0) {
      EXPECT_FALSE(done);
      EXPECT_EQ(waiting(), 1);
      std::vector<std::int64_t> expected_written = written_before;
      expected_written.insert(expected_written.end(), c.written_at_stop.begin(), c.written_at_stop.end());
      std::sort(expected_written.begin(), expected_written.end());
      EXPECT_EQ(written_ids(), expected_written);
      EXPECT_EQ(indexed(), c.stop_after > 0 ? 1 : 0);
      EXPECT_EQ(figures(), expected_figures);
      // The next start goes on from where the stop left the fill.
      Database::forget_schema_state(path);
      StorageService next(path);
      EXPECT_EQ(waiting(), 1);
      EXPECT_TRUE(next.database().finish_upgrades());
    } else {
      EXPECT_TRUE(done);
      EXPECT_TRUE(written_meanwhile);
      EXPECT_EQ(db.execAndGet("SELECT irpf_withheld FROM invoices WHERE id = 200001").getDouble(), 9.5);
      db.exec("DELETE FROM invoices WHERE id = 200001");
    }
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(indexed(), 1);
    EXPECT_EQ(copies(), one_update);
    EXPECT_EQ(figures(), expected_figures);
  }
}

// A period whose figures were read from the documents while its copies were missing is
// written next by the fill under way, before the fill's own order (the newest rows) gets
// there; the rest follows, and the copies end as one UPDATE writes them.
TEST_F(StorageStatistics, TheFillWritesTheCopiesOfAPeriodReadMeanwhileFirst) {
  constexpr std::int64_t kSpacing = Database::kFillBatchRows;  // one row per transaction of the fill's own
  std::vector<std::int64_t> january;
  for (int i = 0; i < 6; ++i) {
    const bool old = i < 3;
    const std::int64_t id = i * kSpacing + 1;
    if (old) january.push_back(id);
    insert_row({{"id", id},
                {"issue_date", old ? "2026-01-1" + std::to_string(i) : "2026-05-1" + std::to_string(i)},
                {"invoice_type", "F1"},
                {"hash_value", "H" + std::to_string(i)},
                {"invoice_data", i == 1 ? R"({"irpf_amount": "2.25"})" : R"({"irpf_amount": 1.5})"}});
  }
  auto db = store.database().connect();
  const auto copies = [&db] { return irpf_copies(db); };
  const auto written_ids = [&db] { return ids_with_irpf_copies(db); };
  const auto january_figures = [this] { return store.statistics().get_irpf_statistics(2026, 1).to_dict().dump(); };
  db.exec(storage_detail::irpf_withheld_fill_sql());
  const std::vector<std::string> one_update = copies();
  const std::string expected = january_figures();
  EXPECT_EQ(expected, R"({"irpf_total":5.25,"irpf_invoice_count":3})");

  db.exec("DROP INDEX IF EXISTS idx_invoice_irpf_day");
  db.exec("ALTER TABLE invoices DROP COLUMN irpf_withheld");
  Database::forget_schema_state(path);
  StorageService again(path);
  EXPECT_EQ(january_figures(), expected);  // read from the documents, and asked for
  int asked = 0;
  EXPECT_FALSE(again.database().finish_upgrades([&] { return ++asked <= 2; }));
  // One transaction: January's rows (the one only its document settles stays NULL).
  EXPECT_EQ(written_ids(), (std::vector<std::int64_t>{january[0], january[2]}));
  EXPECT_EQ(january_figures(), expected);
  EXPECT_TRUE(again.database().finish_upgrades());
  EXPECT_EQ(copies(), one_update);
  EXPECT_EQ(january_figures(), expected);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM column_fills").getInt(), 0);
}

TEST_F(StorageStatistics, WithoutAYearTheLocalClocksYearIsTaken) {
  add({.issue_date = "2025-06-01"});
  add({.issue_date = "2026-06-01"});
  // 23:30 on 31 December on the machine's clock (the tests run in UTC), when Madrid has
  // already reached 1 January.
  set_clock_for_tests(
      [] { return SysTime{date::sys_days{date::year{2025} / 12 / 31} + std::chrono::minutes{23 * 60 + 30}}; });
  EXPECT_EQ(store.statistics().get_statistics().count, 1);
}

TEST_F(StorageStatistics, BillingOverviewCountsTypeFAndNetsRectifyingVat) {
  add({.type = "F1", .issue_date = "2026-12-01", .subtotal = 100, .vat = 21, .status = "pending"});
  add({.type = "F2", .issue_date = "2026-10-10", .subtotal = 10, .vat = 2.1});
  add({.type = "R1", .issue_date = "2026-11-05", .subtotal = -100, .vat = -21, .status = nullptr});
  add({.type = "R1", .issue_date = "2026-11-06", .subtotal = 100, .vat = 21});
  add({.type = "F1", .issue_date = "2026-03-01", .subtotal = 50, .vat = 10.5});
  add({.type = "SEED", .issue_date = "2026-12-01", .subtotal = 0, .vat = 0, .status = "imported"});
  add({.type = "F1", .issue_date = "2020-01-01", .status = nullptr});

  const Json s = store.statistics().get_billing_stats(2026, 12).to_dict();
  EXPECT_EQ(s["month"]["invoice_count"], 1);
  EXPECT_DOUBLE_EQ(s["month"]["subtotal"].get<double>(), 100.0);
  EXPECT_EQ(s["year"]["invoice_count"], 3);
  EXPECT_DOUBLE_EQ(s["year"]["vat"].get<double>(), 33.6);
  EXPECT_EQ(s["quarter"]["number"], 4);
  // F: 21 + 2.1; R: -(-21) - 21.
  EXPECT_NEAR(s["quarter"]["vat_payable"].get<double>(), 23.1, 1e-9);
  EXPECT_EQ(s["pending_aeat"], 3);
  EXPECT_EQ(s["period"], (Json{{"year", 2026}, {"month", 12}}));
  // The sums as SQLite adds them: whole amounts stay integers, the rest are reals.
  EXPECT_EQ(s.dump(),
            R"({"month":{"invoice_count":1,"subtotal":100,"vat":21,"total":121},)"
            R"("year":{"invoice_count":3,"subtotal":160,"vat":33.6,"total":193.6},)"
            R"("quarter":{"number":4,"vat_payable":23.1},"pending_aeat":3,"period":{"year":2026,"month":12}})");

  const Json zero = store.statistics().get_billing_stats(2026, 0).to_dict();
  EXPECT_EQ(zero["quarter"]["number"], 0);
  EXPECT_EQ(zero["quarter"]["vat_payable"], 0);
  EXPECT_EQ(zero["month"]["invoice_count"], 0);
  EXPECT_EQ(zero["period"]["month"], 0);
  EXPECT_EQ(store.statistics().get_billing_stats(2026, 1).to_dict()["quarter"]["number"], 1);
  EXPECT_EQ(store.statistics().get_billing_stats(2026, 6).to_dict()["quarter"]["number"], 2);
}

TEST_F(StorageStatistics, DatabaseFailuresReachTheCaller) {
  TempDir other;
  const auto folder = other / "gone";
  StorageService broken{(folder / "invoices.db").string()};
  std::filesystem::remove_all(folder);
  testing::internal::CaptureStdout();
  EXPECT_THROW(broken.statistics().get_statistics(2026, 1), StoreError);
  EXPECT_THROW(broken.statistics().get_quarterly_statistics(2026, 1), StoreError);
  EXPECT_THROW(broken.statistics().get_irpf_statistics(2026), StoreError);
  EXPECT_THROW(broken.statistics().get_invoices_for_quarter(2026, 1), StoreError);
  EXPECT_THROW(broken.statistics().get_invoices_for_date_range("2026-01-01", "2026-12-31"), StoreError);
  EXPECT_THROW(broken.statistics().get_billing_stats(2026, 1), StoreError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
