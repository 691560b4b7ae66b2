// A split over records issued for real: the store's full chain check (fingerprints
// recomputed, links followed) passes on the fresh file, before and after the next
// invoices, and the next record names the last archived one as its predecessor; and the
// check at start checks the fresh file's whole chain once.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "services/invoicing/issuing_fixture.h"
#include "services/maintenance/database_manager.h"
#include "services/storage/verified_chain_tails.h"
#include "services/verifactu/chain_check_at_start.h"
#include "services/verifactu/invoice_chain_check.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

struct SplitChainCheckTest : IssuingTest {
  // In the issuer's own series unless another is given.
  std::int64_t issue(const std::string& nif, const std::string& number, const std::string& series = {}) {
    Invoice invoice = issuing_invoice(nif, number, series.empty() ? "S" + nif : series);
    const IssueResult r = service->create_invoice(invoice, issuing_system(), "es", false, false);
    EXPECT_TRUE(r.ok()) << r.message();
    return r ? r->invoice_id : 0;
  }
  std::string faults(const ChainCheckReport& report) const {
    std::string text;
    for (const ChainFault& f : report.faults)
      text += std::string(to_string(f.kind)) + " at row " + std::to_string(f.row_id) + " of " + f.issuer_nif + "; ";
    return text;
  }
};

TEST_F(SplitChainCheckTest, TheFullChainCheckPassesAcrossASplit) {
  const char* const issuers[] = {"B12345674", "A58818501"};
  std::map<std::string, std::string> last_numbers;
  for (int k = 1; k <= 3; ++k) {
    for (const char* nif : issuers) {
      const auto id = issue(nif, "00000" + std::to_string(k));
      last_numbers[nif] = column(id, "full_invoice_number").get<std::string>();
    }
  }
  ASSERT_TRUE(check_invoice_chains(store->database()).valid()) << faults(check_invoice_chains(store->database()));

  DatabaseManager manager(store->database().path());
  const Json result = manager.check_and_split_if_needed({}, true);
  ASSERT_TRUE(result["split_performed"].get<bool>()) << result.dump();
  const ChainCheckReport after = check_invoice_chains(store->database());
  EXPECT_EQ(after.records, 2);
  EXPECT_TRUE(after.valid()) << faults(after);

  for (const char* nif : issuers) {
    SCOPED_TRACE(nif);
    const auto id = issue(nif, "000004");
    const std::optional<StoredInvoiceView> stored = store->invoices().get_invoice_by_id(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->previous_invoice_number, last_numbers[nif]);
    EXPECT_TRUE(store->invoices().verify_hash_chain(nif));
  }
  const ChainCheckReport next = check_invoice_chains(store->database());
  EXPECT_EQ(next.records, 4);
  EXPECT_TRUE(next.valid()) << faults(next);
}

// A series used long ago does not hold the chain back: its last number stays in a number
// holder, the fresh file keeps only the chain's seed and the holder for the issuer, the
// series goes on from its number and the full check passes.
TEST_F(SplitChainCheckTest, AnOldSeriesKeepsItsNumberWithoutHoldingTheChainBack) {
  const std::string nif = "B12345674";
  const std::int64_t old_row = issue(nif, "000007", "OLD");
  for (int k = 1; k <= 4; ++k) issue(nif, "00000" + std::to_string(k));
  const NextInvoiceNumber old_next = store->numbering().get_next_invoice_number(2025, "F1", "OLD");
  ASSERT_EQ(old_next.number, "000008");

  DatabaseManager manager(store->database().path());
  const Json result = manager.check_and_split_if_needed({}, true);
  ASSERT_TRUE(result["split_performed"].get<bool>()) << result.dump();
  EXPECT_EQ(count_rows(), 2);
  EXPECT_EQ(column(old_row, "invoice_type"), "SEED");
  EXPECT_TRUE(column(old_row, "hash_value").is_null());
  EXPECT_EQ(store->numbering().get_next_invoice_number(2025, "F1", "OLD").number, old_next.number);
  EXPECT_EQ(store->numbering().get_next_invoice_number(2025, "F1", "S" + nif).number, "000005");
  EXPECT_TRUE(store->invoices().verify_hash_chain(nif));
  EXPECT_TRUE(check_invoice_chains(store->database()).valid()) << faults(check_invoice_chains(store->database()));

  issue(nif, "000008", "OLD");
  issue(nif, "000005");
  EXPECT_TRUE(store->invoices().verify_hash_chain(nif));
  EXPECT_TRUE(check_invoice_chains(store->database()).valid()) << faults(check_invoice_chains(store->database()));

  // A second split keeps the holder's number as well.
  const Json again = manager.check_and_split_if_needed({}, true);
  ASSERT_TRUE(again["split_performed"].get<bool>()) << again.dump();
  EXPECT_EQ(store->numbering().get_next_invoice_number(2025, "F1", "OLD").number, "000009");
  EXPECT_TRUE(check_invoice_chains(store->database()).valid()) << faults(check_invoice_chains(store->database()));
}

}  // namespace

// The tail kept before the split was kept in the file the split archived: the fresh file
// holds none until its own whole chain has been checked at a start, which keeps its tail.
TEST_F(SplitChainCheckTest, TheFirstCheckAtStartAfterASplitKeepsTheFreshFilesTail) {
  const std::string nif = "B12345674";
  for (int k = 1; k <= 3; ++k) issue(nif, "00000" + std::to_string(k));
  ASSERT_TRUE(check_invoice_chain_whole(store->database(), nif).valid());
  ASSERT_TRUE(read_verified_chain_tail(store->database(), nif).has_value());

  DatabaseManager manager(store->database().path());
  ASSERT_TRUE(manager.check_and_split_if_needed({}, true)["split_performed"].get<bool>());
  EXPECT_FALSE(read_verified_chain_tail(store->database(), nif).has_value());
  const StartCheck first = check_invoice_chain_at_start(store->database(), nif);
  EXPECT_TRUE(first.whole);
  EXPECT_TRUE(first.report.valid()) << faults(first.report);
  ASSERT_TRUE(read_verified_chain_tail(store->database(), nif).has_value());
  issue(nif, "000004");
  const StartCheck next = check_invoice_chain_at_start(store->database(), nif);
  EXPECT_TRUE(next.whole);
  EXPECT_EQ(next.report.records, first.report.records + 1);
  EXPECT_TRUE(next.report.valid()) << faults(next.report);
}
