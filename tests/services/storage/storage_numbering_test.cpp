// Series numbering and the catalogue of declared series.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "services/storage/storage_records.h"
#include "storage_fixture.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Plants invoice rows in the store's database and checks what store.numbering() makes of them: the
// next number, the last fingerprint of a series and the lists of series. number_row writes the
// rows that the calls then read, so a test stores first and asks afterwards. Without an issuer the
// calls look over the whole table; with one they look at that issuer's real or test records. A
// number stays used after its row is gone, which the deletion test follows step by step.
class StorageNumbering : public StorageTest {
 protected:
  std::int64_t number_row(const std::string& series, const Json& number, const std::string& nif = "B1",
                          const std::string& env = "local_compliance") {
    // Shared by the calls of the whole run. The braces are evaluated left to right, so the first
    // row gets the date 2026-01-01 from n = 0 and the fingerprint text row1 after the increment.
    // The date wraps after nine rows; the fingerprint stays different, as the table demands.
    static int n = 0;
    return insert_row({{"invoice_series", series},
                       {"invoice_number", number},
                       {"full_invoice_number", series + "-" + (number.is_string() ? number.get<std::string>() : "")},
                       {"issue_date", "2026-01-0" + std::to_string(1 + n % 9)},
                       {"issuer_nif", nif},
                       {"environment", env},
                       {"hash_value", fake_hash("row" + std::to_string(++n))}});
  }
};

}  // namespace

TEST_F(StorageNumbering, EmptyTableStartsTheDefaultSeriesAtOne) {
  EXPECT_EQ(store.numbering().get_next_invoice_number(2026, "F1", ""), (NextInvoiceNumber{"F1-2026", "000001"}));
  EXPECT_EQ(store.numbering().get_next_invoice_number(2025, "R1", "   ").series, "R1-2025");
  EXPECT_EQ(store.numbering().get_next_number_for_series("F1-2026"), "000001");
}

// The two calls differ where the highest value has trailing text: 7 and 12abc compare as 7 and 12,
// so the series call answers 000013, while the invoice call finds no whole number there and starts
// at 000001. Six digits are a minimum width, so 999999 is followed by 1000000.
TEST_F(StorageNumbering, NextNumberFollowsTheHighestStoredValue) {
  struct Case {
    std::vector<Json> numbers;
    const char* next_invoice_number;
    const char* next_for_series;
  } cases[] = {
      {{"000041", "000007"}, "000042", "000042"},
      {{"999999"}, "1000000", "1000000"},
      {{"7", "12abc"}, "000001", "000013"},  // the highest value is not a whole number
      {{"0010"}, "000011", "000011"},
      {{"abc"}, "000001", "000001"},
      {{nullptr}, "000001", "000001"},
      {{" 41 "}, "000042", "000042"},
  };
  int k = 0;
  for (const auto& c : cases) {
    // A series of its own, S0, S1 and so on, keeps the rows of one case out of the next, since
    // both calls here look over the whole table.
    const std::string series = "S" + std::to_string(k++);
    for (const auto& n : c.numbers) number_row(series, n);
    EXPECT_EQ(store.numbering().get_next_invoice_number(2026, "F1", series).number, c.next_invoice_number) << series;
    EXPECT_EQ(store.numbering().get_next_number_for_series(series), c.next_for_series) << series;
  }
}

// No issuer is passed, so B1's production 3 and B2's preproduction 5 are one sequence and the
// answer is 6.
TEST_F(StorageNumbering, SeriesIsTrimmedAndSharedByIssuersAndEnvironments) {
  number_row("F1-2026", "000003", "B1", "production");
  number_row("F1-2026", "000005", "B2", "preproduction");
  EXPECT_EQ(store.numbering().get_next_invoice_number(2026, "F1", "  F1-2026 "),
            (NextInvoiceNumber{"F1-2026", "000006"}));
}

// Rows 1, 2 and 3 are stored and 3 is deleted, yet the next number is 4 at both scopes; after 2 is
// deleted and 5 stored it is 6. Reusing a deleted number would give two invoices the same one.
TEST_F(StorageNumbering, ADeletedNumberStaysUsed) {
  number_row("F1-2026", "000001");
  const auto two = number_row("F1-2026", "000002");
  const auto three = number_row("F1-2026", "000003");
  EXPECT_TRUE(store.invoices().delete_invoice_by_id(three));
  EXPECT_EQ(store.numbering().get_next_invoice_number(2026, "F1", "F1-2026").number, "000004");
  EXPECT_EQ(store.numbering().get_next_invoice_number(2026, "F1", "F1-2026", "B1", false).number, "000004");
  EXPECT_TRUE(store.invoices().delete_invoice_by_id(two));
  number_row("F1-2026", "000005");
  EXPECT_EQ(store.numbering().get_next_invoice_number(2026, "F1", "F1-2026", "B1", false).number, "000006");
  // The issuer still holds both deleted numbers among its real records, not among its test
  // ones, nor does another issuer.
  auto db = store.database().connect();
  // 000004 lies below the stored 5 but was not used, so the look-up must answer for the very
  // number and not for the range up to the highest.
  for (const auto& [number, scope, held] : std::vector<std::tuple<std::string, storage_detail::NumberingScope, bool>>{
           {"000002", {"B1", false}, true},
           {"000003", {"B1", false}, true},
           {"000002", {"B1", true}, false},
           {"000003", {"B2", false}, false},
           {"000004", {"B1", false}, false},
       }) {
    EXPECT_EQ(storage_detail::issuer_holds_number(db, scope, "F1-2026", number), held)
        << number << " " << scope.issuer_nif << (scope.test_records ? " test" : " real");
  }
  // A deleted test record's number stays used among the test records alone.
  const auto test_three = number_row("F1-2026", "000003", "B1", "preproduction");
  EXPECT_TRUE(store.invoices().delete_invoice_by_id(test_three));
  // The only test record, 3, is gone, so 4 can come only from the note of its deletion.
  EXPECT_EQ(store.numbering().get_next_invoice_number(2026, "F1", "F1-2026", "B1", true).number, "000004");
  EXPECT_TRUE(storage_detail::issuer_holds_number(db, {"B1", true}, "F1-2026", "000003"));
}

TEST_F(StorageNumbering, EachIssuerNumbersItsSeriesItsTestRecordsApart) {
  // Two issuers, real and test records, under the default series and a named one; a seed
  // that names no issuer; numbers noted as used for each.
  number_row("F1-2026", "000001", "B1");
  number_row("F1-2026", "000002", "B1");
  number_row("F1-2026", "000003", "B2");
  number_row("F1-2026", "000004", "B2");
  number_row("R1-2026", "000001", "B1", "preproduction");
  number_row("R1-2026", "000001", "B2");
  number_row("R1-2026", "000002", "B2", "production");
  // An empty issuer marks a seed that counts for whoever asks: B2 has only 4 of its own, but the
  // seed's 10 is higher, so B2 gets 11. Among B2's test records the seed does not count and the
  // answer is 1.
  number_row("SEEDED", "0010", "");
  number_row("SEEDED", "000004", "B2");
  // Ranges stand for used numbers that have no row in invoices, and the next number follows
  // last_number: B2's 1 to 7 gives 8. B1's real records have only the range without an issuer, 1
  // to 2, hence 3.
  store.database().connect().exec(
      "INSERT INTO archived_invoice_numbers (issuer_nif, invoice_series, first_number, last_number, test_records) "
      "VALUES ('B2', 'ARCH', 1, 7, 0), ('B1', 'ARCH', 1, 3, 1), ('', 'ARCH', 1, 2, 0)");
  struct Case {
    const char* series;
    const char* nif;
    bool test_records;
    const char* next;
  } cases[] = {
      {"F1-2026", "B1", false, "000003"},  // B2's 3 and 4 are not B1's
      {"F1-2026", "B2", false, "000005"},
      {"F1-2026", "B3", false, "000001"},
      {"F1-2026", "B1", true, "000001"},   // no test record yet
      {"R1-2026", "B1", false, "000001"},  // the test R1 is apart
      {"R1-2026", "B1", true, "000002"},
      {"R1-2026", "B2", false, "000003"},  // local and production records are one numbering
      {"SEEDED", "B1", false, "000011"},   // the seed that names no issuer counts for each
      {"SEEDED", "B2", false, "000011"},
      {"SEEDED", "B2", true, "000001"},
      {"ARCH", "B2", false, "000008"},
      {"ARCH", "B1", false, "000003"},  // the numbers noted without an issuer count for each
      {"ARCH", "B1", true, "000004"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store.numbering().get_next_invoice_number(2026, "F1", c.series, c.nif, c.test_records),
              (NextInvoiceNumber{c.series, c.next}))
        << c.series << " " << c.nif << (c.test_records ? " test" : " real");
  }
  // Over the whole table, as before: the highest of every record.
  EXPECT_EQ(store.numbering().get_next_invoice_number(2026, "F1", "F1-2026").number, "000005");
}

// 5 and 005 have the same value, so the later row decides. A series without rows gives a default
// ChainTail.
TEST_F(StorageNumbering, LastHashForSeriesPrefersTheLaterOfEqualValues) {
  EXPECT_EQ(store.numbering().get_last_hash_for_series("F1-2026"), ChainTail{});
  number_row("F1-2026", "5");
  const auto later = number_row("F1-2026", "005");
  const ChainTail tail = store.numbering().get_last_hash_for_series("F1-2026");
  EXPECT_EQ(tail.previous_hash, column(later, "hash_value").get<std::string>());
  EXPECT_TRUE(tail.has_record);
  EXPECT_EQ(tail.full_invoice_number, "F1-2026-005");
}

// Repeating a pair answers true without adding a row, and series and issuer are trimmed first, so
// three true answers leave two rows.
TEST_F(StorageNumbering, CatalogueRegistersEachPairOnce) {
  EXPECT_FALSE(store.numbering().register_invoice_series("   ", "B1"));
  EXPECT_TRUE(store.numbering().register_invoice_series(" A-1 ", " B1 "));
  EXPECT_TRUE(store.numbering().register_invoice_series("A-1", "B1"));
  EXPECT_TRUE(store.numbering().register_invoice_series("A-1", "B2"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_series_catalog"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoice_series_catalog WHERE series = 'A-1' AND issuer_nif = 'B1'"), 1);
}

TEST_F(StorageNumbering, RegisteringOnAnUnusableFileAnswersFalse) {
  StorageService broken((dir / "gone" / "x.db").string());
  std::filesystem::remove_all(dir / "gone");
  EXPECT_FALSE(broken.numbering().register_invoice_series("A-1"));
}

// Issuer B1 sees the series of its rows, those declared for it and those declared with an empty
// issuer, but nothing of B2's. F1-2026 is both stored and declared and still comes once. The names
// come back in descending order.
TEST_F(StorageNumbering, SeriesListCombinesAnIssuersRowsWithItsDeclaredAndSharedSeries) {
  number_row("F1-2026", "000001", "B1");
  number_row("F1-2025", "000001", "B1");
  number_row("X-OTHER", "000001", "B2");
  store.numbering().register_invoice_series("R1-2026", "B1");
  store.numbering().register_invoice_series("SHARED", "");
  store.numbering().register_invoice_series("F1-2026", "B1");
  store.numbering().register_invoice_series("ONLY-B2", "B2");
  EXPECT_EQ(store.numbering().get_invoice_series("B1"),
            (std::vector<std::string>{"SHARED", "R1-2026", "F1-2026", "F1-2025"}));
  EXPECT_EQ(store.numbering().get_invoice_series(),
            (std::vector<std::string>{"X-OTHER", "SHARED", "R1-2026", "ONLY-B2", "F1-2026", "F1-2025"}));
}

TEST_F(StorageNumbering, ExistingSeriesSummariseEverySeries) {
  EXPECT_TRUE(store.numbering().get_existing_series().empty());
  // The seed is stored as a row of the series, so it counts as one invoice, and its number 0010 is
  // read as 10 and shown as 000010. The next number follows at 11.
  store.numbering().import_hash_seed("F1-2026", fake_hash("seed"), "0010", "31-12-2025");
  number_row("ALPHA", "x");
  number_row("ALPHA", "y");
  const auto all = store.numbering().get_existing_series();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].to_dict(), (Json{{"series", "F1-2026"},
                                    {"last_number", "000010"},
                                    {"last_hash", fake_hash("seed")},
                                    {"last_invoice", "F1-20260010"},
                                    {"last_date", "31-12-2025"},
                                    {"invoice_count", 1}}));
  EXPECT_EQ(all[1].series, "ALPHA");
  EXPECT_EQ(all[1].last_number, "000000");
  EXPECT_EQ(all[1].invoice_count, 2);
  EXPECT_FALSE(all[1].last_hash.empty());
  EXPECT_EQ(store.numbering().get_next_invoice_number(2026, "F1", "F1-2026").number, "000011");
}
