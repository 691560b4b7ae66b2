// A process killed while it issues a batch leaves chains that verify: every record is
// stored whole or not at all, and the next issue links to the last stored record.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "services/invoicing/issuing_fixture.h"
#include "support/test_support.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDbVariable = "NUBELIA_CRASH_TEST_DB";
const char* const kIssuers[] = {"B12345674", "A58818501"};

}  // namespace

// Run only as the child of the test below: issues batches for two issuers until killed.
TEST(IssuingCrash, DISABLED_ChildIssuesUntilKilled) {
  const char* db = std::getenv(kDbVariable);
  if (db == nullptr) GTEST_SKIP() << "runs only as the child of IssuingCrash.KilledBatchLeavesChainsThatVerify";
  ScopedAppDataDir app(fs::path(db).parent_path() / "app");
  const auto issuing = issuing_with_delivery(InvoiceStores::of(std::make_shared<StorageService>(db)),
                                             (fs::path(db).parent_path() / "out").string(),
                                             std::make_shared<SecureConfig>(), std::make_shared<StandInRenderer>());
  InvoiceIssuing& service = *issuing;
  Json rows = Json::array();
  for (int i = 0; i < 5; ++i) {
    rows.push_back({{"recipient_name", "Cliente"},
                    {"recipient_nif", "12345678Z"},
                    {"items", {{{"description", "Hora"}, {"quantity", 1}, {"unit_price", 30}}}}});
  }
  for (int round = 0;; ++round) {
    Issuer issuer;
    issuer.name = "Emisor";
    issuer.nif = kIssuers[round % 2];
    InvoiceBatch(service).issue({.rows = read_batch_rows(rows)}, issuing_system(), issuer);
  }
}

TEST(IssuingCrash, KilledBatchLeavesChainsThatVerify) {
  TempDir dir;
  const std::string db = (dir / "invoices.db").string();
  StorageService store(db);  // schema in place before the child starts

  const pid_t child =
      spawn_own_test("IssuingCrash.DISABLED_ChildIssuesUntilKilled", {std::string(kDbVariable) + "=" + db});
  ASSERT_GT(child, 0);

  // Kill it in the middle of its work, once a good number of records are stored.
  auto count = [&] { return store.database().connect().execAndGet("SELECT COUNT(*) FROM invoices").getInt64(); };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (count() < 23 && std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WNOHANG), 0) << "the issuing child ended on its own";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_GE(count(), 23) << "the child issued too little before the time limit";

  // After the restart: whole records, unbroken chains, unique numbers (each issuer's own).
  StorageService restarted(db);
  auto conn = restarted.database().connect();
  EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM invoices WHERE hash_value = '' OR xml_content IS NULL "
                            "OR xml_content = '' OR invoice_data IS NULL")
                .getInt64(),
            0);
  EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM (SELECT full_invoice_number FROM invoices "
                            "GROUP BY issuer_nif, full_invoice_number HAVING COUNT(*) > 1)")
                .getInt64(),
            0);
  ScopedAppDataDir app;
  const auto issuing =
      issuing_with_delivery(InvoiceStores::of(std::make_shared<StorageService>(db)), (dir / "out").string(),
                            std::make_shared<SecureConfig>(), std::make_shared<StandInRenderer>());
  InvoiceIssuing& service = *issuing;
  for (const char* nif : kIssuers) {
    SCOPED_TRACE(nif);
    EXPECT_TRUE(restarted.invoices().verify_hash_chain(nif));
    const std::string tail = service.get_last_invoice_hash(nif);
    Invoice next = issuing_invoice(nif, "999999", "AFTER");
    IssueResult r = service.create_invoice(next, issuing_system());
    ASSERT_TRUE(r.ok()) << r.message();
    SQLite::Statement q(conn, "SELECT previous_hash FROM invoices WHERE id = ?");
    q.bind(1, r->invoice_id);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), tail);
    EXPECT_TRUE(restarted.invoices().verify_hash_chain(nif));
  }
}
