// The tail of an issuer's record chain and the check of its links.
#include <gtest/gtest.h>

#include "storage_fixture.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

using Rows = std::vector<std::pair<Json, Json>>;  // hash, previous

// Extends the storage fixture with a writer of bare chain rows, so that a test controls the hash,
// the link and the order of insertion and nothing else about them.
class StorageChain : public StorageTest {
 protected:
  // Rows go in one by one in the given order. They all carry the same time stamp, so only the
  // order of insertion can tell a chain's first row from its last. The values are Json rather than
  // strings so that nullptr can stand for a NULL link.
  void put(const Rows& rows, const std::string& nif = "B1") {
    for (const auto& [hash, previous] : rows) {
      insert_row({{"issuer_nif", nif},
                  {"hash_value", hash},
                  {"previous_hash", previous},
                  {"generation_timestamp", "2026-03-14T10:00:00+01:00"}});
    }
  }
};

}  // namespace

// An issuer's first row must have an empty link that is not NULL, and each later link must equal
// the hash of the row just before it, compared with case. An issuer without rows passes. The cases
// share one table, so each gets its own issuer and the broken chains cannot spill into later
// cases.
TEST_F(StorageChain, VerifyHashChainCases) {
  struct Case {
    const char* name;
    Rows rows;
    bool valid;
  } cases[] = {
      {"empty", {}, true},
      {"first record", {{"A", ""}}, true},
      {"valid", {{"A", ""}, {"B", "A"}, {"C", "B"}}, true},
      {"first record links somewhere", {{"A", "Z"}, {"B", "A"}}, false},
      {"first link is NULL", {{"A", nullptr}, {"B", "A"}}, false},
      {"changed hash", {{"A", ""}, {"B2", "A"}, {"C", "B"}}, false},
      {"missing link", {{"A", ""}, {"C", "B"}}, false},
      {"fork", {{"A", ""}, {"B", "A"}, {"C", "A"}}, false},
      {"link differs in case", {{"AA", ""}, {"B", "aa"}}, false},
  };
  int k = 0;
  for (const auto& c : cases) {
    const std::string nif = "N" + std::to_string(k++);
    Rows rows;
    for (const auto& [h, p] : c.rows) {
      // The issuer goes in front of hash and link alike to keep hashes distinct between cases: in
      // the third case B linked to A becomes N2B linked to N2A. Empty and NULL links stay
      // untouched, because a prefix would turn a chain's start into a link. The type is tested
      // first since get on a null would throw.
      rows.emplace_back(nif + h.get<std::string>(),
                        p.is_string() && !p.get<std::string>().empty() ? Json(nif + p.get<std::string>()) : p);
    }
    put(rows, nif);
    EXPECT_EQ(store.invoices().verify_hash_chain(nif), c.valid) << c.name;
  }
}

TEST_F(StorageChain, EmptyTaxNumberChecksTheWholeTableAsOneSequence) {
  put({{"A", ""}, {"B", "A"}}, "B1");
  EXPECT_TRUE(store.invoices().verify_hash_chain());
  // X opens B2's chain with an empty link, which is right for B2 alone. In the table as a whole X
  // follows B, so its link would have to be B, and the check without an issuer fails.
  put({{"X", ""}}, "B2");
  EXPECT_TRUE(store.invoices().verify_hash_chain("B2"));
  EXPECT_FALSE(store.invoices().verify_hash_chain());
}

TEST_F(StorageChain, TailIsTheLastRecordAppendedEvenWhenTheClockRepeatsAnHour) {
  // The autumn change: 02:30 summer time, then 02:10 winter time, twenty minutes later.
  const auto a = insert_row({{"issuer_nif", "B1"},
                             {"hash_value", "A"},
                             {"previous_hash", ""},
                             {"generation_timestamp", "2026-10-25T02:30:00+02:00"},
                             {"invoice_data", "{}"}});
  // Later in real time (01:10 UTC against 00:30 UTC) but lower as text, so a tail chosen by the
  // stored stamp text would be A.
  const auto b = insert_row({{"issuer_nif", "B1"},
                             {"hash_value", "B"},
                             {"previous_hash", "A"},
                             {"generation_timestamp", "2026-10-25T02:10:00+01:00"},
                             {"invoice_data", "{}"}});
  EXPECT_EQ(store.invoices().get_last_invoice_hash("B1").previous_hash, "B");
  EXPECT_TRUE(store.invoices().is_top_of_chain(b, "B1"));
  EXPECT_FALSE(store.invoices().is_top_of_chain(a, "B1"));
  EXPECT_TRUE(store.invoices().verify_hash_chain("B1"));
}

TEST_F(StorageChain, TailOfAnIssuerWithoutRecordsIsEmpty) {
  insert_record("B2", "X", "");
  // The only row belongs to B2, so B1 gets the default tail.
  EXPECT_EQ(store.invoices().get_last_invoice_hash("B1"), ChainTail{});
  EXPECT_FALSE(store.invoices().is_top_of_chain(1, ""));
}

TEST_F(StorageChain, TailAcrossSeriesAndSeedsAndEmptyData) {
  insert_record("B1", "F1A", "", "F1-2026", "000001");
  // One chain runs through all of an issuer's series: the first number of F2-2026 links to the
  // record of F1-2026.
  insert_record("B1", "F2A", "F1A", "F2-2026", "000001");
  const ChainTail newest = store.invoices().get_last_invoice_hash("B1");
  EXPECT_EQ(newest.previous_hash, "F2A");
  EXPECT_TRUE(newest.has_record);
  EXPECT_EQ(newest.full_invoice_number, "F2-2026-000001");

  const std::string seed = fake_hash("seed");
  // Importing a seed after real records makes the seed the tail, so the next record links to it.
  store.numbering().import_hash_seed("S", seed, "0007", "31-12-2025", "B1");
  const ChainTail seeded = store.invoices().get_last_invoice_hash("B1");
  EXPECT_EQ(seeded.previous_hash, seed);
  EXPECT_TRUE(seeded.has_record);
  EXPECT_EQ(seeded.full_invoice_number, "S0007");  // filled from the row
  EXPECT_EQ(seeded.issue_date, "31-12-2025");

  // A row without invoice data still supplies its hash, but has_record turns false and number and
  // date stay empty.
  insert_row({{"issuer_nif", "B1"}, {"hash_value", "NODATA"}, {"previous_hash", seed}});
  EXPECT_EQ(store.invoices().get_last_invoice_hash("B1"), (ChainTail{"NODATA", false}));
  EXPECT_EQ(store.invoices().get_last_invoice_hash().previous_hash, "NODATA");
}

TEST_F(StorageChain, TailDataIsCompletedFromTheColumns) {
  // An empty number in the data counts as unset, just like the absent date, so both come from the
  // row's columns.
  insert_row({{"issuer_nif", "B1"},
              {"hash_value", "A"},
              {"full_invoice_number", "F-9"},
              {"issue_date", "2026-01-02"},
              {"invoice_data", R"({"full_invoice_number": "", "x": 1})"}});
  const ChainTail tail = store.invoices().get_last_invoice_hash("B1");
  EXPECT_TRUE(tail.has_record);
  EXPECT_EQ(tail.full_invoice_number, "F-9");
  EXPECT_EQ(tail.issue_date, "2026-01-02");
}

// The tail's number and date as the issuing side links to them: the data's own when set
// (a number written as one is its JSON text), the row's otherwise.
TEST_F(StorageChain, TailNumberAndDateAreTheStoredTexts) {
  // In the last case the data is valid JSON but no object; number and date are then empty and the
  // columns are not used.
  struct Case {
    const char* data;
    const char* number;
    const char* date;
  } cases[] = {
      {R"({"full_invoice_number": "F-1", "issue_date": "2026-01-05"})", "F-1", "2026-01-05"},
      {R"({"full_invoice_number": 7, "issue_date": null})", "7", "2026-01-02"},
      {R"({"x": 1})", "F-9", "2026-01-02"},
      {R"([1, 2])", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each row becomes the new tail, so the cases need no clean-up between them.
    insert_row({{"issuer_nif", "B1"},
                {"hash_value", "T" + std::to_string(n++)},
                {"full_invoice_number", "F-9"},
                {"issue_date", "2026-01-02"},
                {"invoice_data", c.data}});
    const ChainTail tail = store.invoices().get_last_invoice_hash("B1");
    EXPECT_EQ(tail.full_invoice_number, c.number) << c.data;
    EXPECT_EQ(tail.issue_date, c.date) << c.data;
  }
}

// Malformed data raises the parser's error to the caller instead of yielding a tail with blank
// fields.
TEST_F(StorageChain, TailWithUnreadableDataFails) {
  insert_row({{"issuer_nif", "B1"}, {"hash_value", "A"}, {"invoice_data", "{not json"}});
  EXPECT_THROW(store.invoices().get_last_invoice_hash("B1"), nlohmann::json::parse_error);
}
