// Re-chaining the records that still wait for AEAT: the pending chain read oldest first
// and its fingerprints rewritten as one batch.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage_fixture.h"
#include "support/log_capture.h"
#include "utils/errors.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Checks how the fingerprints of records waiting for AEAT are chained anew. add plants records
// whose fingerprint is fake_hash of their label, so a test can name a predecessor by its label;
// labels must differ within a store, as fingerprints are unique. get_pending_invoice_chain gives
// the pending records oldest first. The rewrite test walks them from the last accepted record,
// carries each new fingerprint into the next entry's previous_hash, and hands the entries to
// bulk_update_invoice_hashes, which writes the batch whole or not at all.
class StorageRewrite : public StorageTest {
 protected:
  std::int64_t add(const std::string& label, const std::string& status, const std::string& previous,
                   const std::string& nif = "B1", const std::string& created = "2026-03-14 10:00:00",
                   const std::string& data = {}) {
    // The document's time stamp differs from the column's, which lets a test tell which of the two
    // a rewrite has touched.
    const Json stored = {{"invoice_number", label}, {"generation_timestamp", "from-json"}};
    return insert_row({{"invoice_number", label},
                       {"full_invoice_number", "F-" + label},
                       {"issue_date", "2026-03-14"},
                       {"issuer_nif", nif},
                       {"hash_value", fake_hash(label)},
                       {"previous_hash", previous},
                       {"generation_timestamp", "2026-03-14T10:00:00+01:00"},
                       {"timezone_offset", "01"},
                       {"environment", "production"},
                       {"aeat_status", status},
                       {"xml_content", "<" + label + "/>"},
                       {"created_at", created},
                       {"invoice_data", data.empty() ? stored.dump() : data}});
  }

  static std::vector<std::string> labels(const std::vector<ChainedInvoiceRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.row.invoice().invoice_number);
    return out;
  }
};

}  // namespace

TEST_F(StorageRewrite, PendingChainComesOldestFirstWithItsChainFields) {
  add("b2", "pending", "", "B2", "2026-03-14 09:00:00");
  add("p2", "pending", "", "B1", "2026-03-14 10:00:00");
  add("p1", "pending", "", "B1", "2026-03-14 09:30:00");
  add("p3", "pending", "", "B1", "2026-03-14 10:00:00");  // same time: higher id after
  add("acc", "Correcto", "", "B1", "2026-03-14 08:00:00");
  add("loc", "Local", "", "B1", "2026-03-14 08:00:00");
  // add replaces an empty data argument by the default document, so a blank goes in here and the
  // UPDATE below empties the column.
  add("nodata", "pending", "", "B1", "2026-03-14 08:00:00", " ");
  auto db = store.database().connect();
  db.exec("UPDATE invoices SET invoice_data = '' WHERE invoice_number = 'nodata'");

  // p1 of 09:30 comes before p2 and p3, which share 10:00 and fall back to their ids. The
  // accepted, the local and the empty-document records are left out although they were created
  // earlier.
  EXPECT_EQ(labels(store.submissions().get_pending_invoice_chain("B1")), (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(labels(store.submissions().get_pending_invoice_chain()),
            (std::vector<std::string>{"b2", "p1", "p2", "p3"}));
  const ChainedInvoiceRow first = store.submissions().get_pending_invoice_chain("B1").front();
  // p1 was the third row added to a new table, hence id 3, though it comes first by time.
  EXPECT_EQ(first.row.id, 3);
  EXPECT_EQ(first.row.hash_value, fake_hash("p1"));
  EXPECT_EQ(first.row.previous_hash, "");
  EXPECT_EQ(first.generation_timestamp, "2026-03-14T10:00:00+01:00");
  EXPECT_EQ(first.timezone_offset, "01");
  EXPECT_EQ(first.full_invoice_number, "F-p1");
  EXPECT_EQ(first.issue_date, "2026-03-14");
  EXPECT_EQ(first.xml_content, "<p1/>");
}

TEST_F(StorageRewrite, RewriteKeepsTheIssuersChainValid) {
  // An accepted record, then three pending ones that a rejected record's removal left
  // pointing at the wrong fingerprint.
  const auto anchor_id = add("acc", "Correcto", "");
  // No record has this fingerprint, and the one before p1 is acc, so the chain check fails here;
  // p2 and p3 still match their predecessors.
  add("p1", "pending", fake_hash("deleted"));
  add("p2", "pending", fake_hash("p1"));
  add("p3", "pending", fake_hash("p2"));
  EXPECT_FALSE(store.invoices().verify_hash_chain("B1"));

  const auto anchor = store.submissions().get_last_accepted_invoice("B1");
  ASSERT_TRUE(anchor);
  ASSERT_EQ(anchor->row.id, anchor_id);
  std::string previous = anchor->row.hash_value.value_or("");
  std::vector<SubmissionStore::ChainStamp> updates;
  int k = 0;
  for (const auto& r : store.submissions().get_pending_invoice_chain("B1")) {
    // k is raised only in the time stamp below, so the fingerprint and the second agree: the third
    // record gets new2 and 09:00:02.
    const std::string hash = fake_hash("new" + std::to_string(k));
    updates.push_back({.id = r.row.id,
                       .generation_timestamp = "2026-03-15T09:00:0" + std::to_string(k++) + "+01:00",
                       .hash_value = hash,
                       .previous_hash = previous});
    // The next entry must point at the new fingerprint, not at the one still stored, or the chain
    // would break again once the batch is written.
    previous = hash;
  }
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_TRUE(store.submissions().bulk_update_invoice_hashes(updates));
  EXPECT_TRUE(store.invoices().verify_hash_chain("B1"));

  const auto chain = store.submissions().get_pending_invoice_chain("B1");
  EXPECT_EQ(chain[2].row.hash_value, fake_hash("new2"));
  EXPECT_EQ(chain[2].generation_timestamp, "2026-03-15T09:00:02+01:00");
  // The stored invoice data keeps its own time stamp; only the three columns change.
  EXPECT_EQ(Json::parse(column(chain[2].row.id, "invoice_data").get<std::string>())["generation_timestamp"],
            "from-json");
  EXPECT_EQ(chain[2].row.written_document()["generation_timestamp"], "from-json");
  EXPECT_EQ(column(chain[2].row.id, "xml_content"), "<p3/>");
  EXPECT_EQ(column(chain[2].row.id, "aeat_status"), "pending");
}

TEST_F(StorageRewrite, BatchEntriesThatChangeNothing) {
  const auto acc = add("acc", "Correcto", "");
  const auto loc = add("loc", "Local", "");
  const auto p = add("p", "pending", "X");
  const std::string before = fake_hash("acc");

  EXPECT_TRUE(store.submissions().bulk_update_invoice_hashes({}));
  // The first entry gives no id and the second gives 0. Both are passed over before their other
  // fields are looked at, since the same gaps with a real id raise InvalidValueError.
  EXPECT_TRUE(store.submissions().bulk_update_invoice_hashes({{.hash_value = "H1"}, {.id = 0}}));
  // Only pending records are rewritten: acc is accepted, loc is local and 999 does not exist.
  // Entries that match no pending record do not make the batch fail.
  EXPECT_TRUE(store.submissions().bulk_update_invoice_hashes(
      {{.id = acc, .generation_timestamp = "T", .hash_value = "H2", .previous_hash = "P"},
       {.id = loc, .generation_timestamp = "T", .hash_value = "H3"},
       {.id = 999, .generation_timestamp = "T", .hash_value = "H4"}}));
  EXPECT_EQ(column(acc, "hash_value"), before);
  EXPECT_EQ(column(loc, "hash_value"), fake_hash("loc"));
  EXPECT_EQ(column(p, "previous_hash"), "X");

  // Without a previous fingerprint the record becomes a chain start.
  EXPECT_TRUE(
      store.submissions().bulk_update_invoice_hashes({{.id = p, .generation_timestamp = "T5", .hash_value = "H5"}}));
  EXPECT_EQ(column(p, "previous_hash"), "");
  EXPECT_EQ(column(p, "hash_value"), "H5");
  EXPECT_EQ(column(p, "generation_timestamp"), "T5");
}

TEST_F(StorageRewrite, AFailingEntryUndoesTheWholeBatch) {
  const auto p1 = add("p1", "pending", "");
  const auto p2 = add("p2", "pending", fake_hash("p1"));
  const auto taken = add("acc", "Correcto", "");
  (void)taken;

  // A fingerprint another row holds: the database refuses, nothing of the batch stays.
  {
    test::LogCapture capture("services.storage_service");
    // p1 is written first and p2 then collides with the fingerprint of acc, so the checks below
    // show that p1's update is rolled back too.
    EXPECT_FALSE(store.submissions().bulk_update_invoice_hashes(
        {{.id = p1, .generation_timestamp = "T", .hash_value = "NEW1"},
         {.id = p2, .generation_timestamp = "T", .hash_value = fake_hash("acc"), .previous_hash = "NEW1"}}));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("error - Error bulk updating invoice hashes: UNIQUE constraint failed"))
        << lines[0];
  }
  EXPECT_EQ(column(p1, "hash_value"), fake_hash("p1"));
  EXPECT_EQ(column(p2, "hash_value"), fake_hash("p2"));

  // Entries that would leave a record without its time stamp or fingerprint are refused
  // before anything is written.
  using Stamp = SubmissionStore::ChainStamp;
  // The first batch opens with a valid entry: p1 keeping its fingerprint shows that the whole
  // batch is checked before the first write. Bad entries throw, while a refusal by the database
  // answers false.
  const std::vector<std::vector<Stamp>> refused = {
      {{.id = p1, .generation_timestamp = "T", .hash_value = "OK"}, {.id = p2, .generation_timestamp = "T"}},
      {{.id = p1, .hash_value = "OK"}},
      {{.id = p1, .generation_timestamp = "T", .hash_value = ""}},
  };
  for (const auto& batch : refused) {
    EXPECT_THROW(store.submissions().bulk_update_invoice_hashes(batch), InvalidValueError)
        << batch.back().generation_timestamp << "/" << batch.back().hash_value;
    EXPECT_EQ(column(p1, "hash_value"), fake_hash("p1"));
  }

  // An empty batch never opens the database.
  TempDir other;
  StorageService broken{(other / "gone" / "invoices.db").string()};
  std::filesystem::remove_all(other / "gone");
  EXPECT_TRUE(broken.submissions().bulk_update_invoice_hashes({}));
  test::LogCapture capture("services.storage_service");
  // The same object with one entry does need the file, whose folder is gone, so it answers false
  // and logs the reason. This shows that the empty batch above returned true without opening it.
  EXPECT_FALSE(
      broken.submissions().bulk_update_invoice_hashes({{.id = 1, .generation_timestamp = "T", .hash_value = "H"}}));
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"error - Error bulk updating invoice hashes: unable to open database file"});
}
