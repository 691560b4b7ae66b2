// A power cut while the start-up brings an older store up to date, or just after the first
// invoice issued on top of it: the next start finds a store that opens and is brought up to
// date again, every invoice answered as issued is there, and every chain verifies with its
// fingerprints recomputed.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>

#include "services/invoicing/issuing_fixture.h"
#include "services/storage/database.h"
#include "services/verifactu/invoice_chain_check.h"
#include "support/power_cut.h"
#include "support/test_support.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNif = "B12345674";

std::int64_t rows_in(const std::string& db) {
  SQLite::Database conn(db, SQLite::OPEN_READONLY);
  return conn.execAndGet("SELECT COUNT(*) FROM invoices").getInt64();
}

bool has_irpf_copies(StorageService& store) {
  auto db = store.database().connect();
  return db.execAndGet("SELECT COUNT(*) FROM pragma_table_info('invoices') WHERE name = 'irpf_withheld'").getInt() == 1;
}

// Issues `count` invoices numbered from `first` on the store at `db`.
void issue(const std::shared_ptr<StorageService>& store, const fs::path& out, int first, int count) {
  const auto issuing = issuing_with_delivery(InvoiceStores::of(store), out.string(), std::make_shared<SecureConfig>(),
                                             std::make_shared<StandInRenderer>());
  InvoiceIssuing& service = *issuing;
  for (int i = first; i < first + count; ++i) {
    Invoice invoice = issuing_invoice(kNif, std::to_string(100000 + i));
    const IssueResult r = service.create_invoice(invoice, issuing_system());
    ASSERT_TRUE(r.ok()) << r.message();
  }
}

TEST(StartUpPowerCut, AnOlderStoreLosesAtMostItsUpgradeAndNoIssuedInvoice) {
  struct Case {
    const char* what;
    bool issue_after_start;
    std::optional<std::uint32_t> seed;  // none: every unsynced write lost
  };
  std::vector<Case> cases = {
      {"cut after the start, nothing kept", false, std::nullopt},
      {"cut after the first issue, nothing kept", true, std::nullopt},
  };
  for (std::uint32_t seed = 1; seed <= 12; ++seed) cases.push_back({"cut after the start, some kept", false, seed});
  for (std::uint32_t seed = 1; seed <= 6; ++seed) cases.push_back({"cut after the first issue, some kept", true, seed});

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.seed ? " (seed " + std::to_string(*c.seed) + ")" : ""));
    ScopedAppDataDir app;
    const std::string db = (app.folder() / "invoices.db").string();
    const fs::path out = app.folder() / "out";
    issue(std::make_shared<StorageService>(db), out, 1, 3);
    Database::release_file(db);
    {
      // The layout before the stored IRPF copies, its log emptied into the file.
      SQLite::Database raw(db, SQLite::OPEN_READWRITE);
      raw.exec("DROP INDEX idx_invoice_irpf_day");
      raw.exec("ALTER TABLE invoices DROP COLUMN irpf_withheld");
      raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    Database::forget_schema_state(db);

    PowerCut power;
    std::int64_t answered = 3;
    {
      auto store = std::make_shared<StorageService>(db);
      ASSERT_TRUE(has_irpf_copies(*store));
      if (c.issue_after_start) {
        issue(store, out, 4, 1);
        ++answered;
      }
      power.cut(c.seed);
      // The start's pass was not yet on the disk; the issue's commit took it there.
      if (!c.issue_after_start && !c.seed) {
        EXPECT_GT(power.lost_writes(), 0);
      }
    }
    Database::release_file(db);
    power.power_back();
    Database::forget_schema_state(db);
    {
      auto restarted = std::make_shared<StorageService>(db);
      EXPECT_TRUE(has_irpf_copies(*restarted));
      EXPECT_TRUE(restarted->database().finish_upgrades());
      const ChainCheckReport report = check_invoice_chains(restarted->database(), kNif);
      EXPECT_TRUE(report.valid());
      EXPECT_EQ(report.records, answered);
      // The next issue links onto what is there.
      issue(restarted, out, 10, 1);
      EXPECT_TRUE(check_invoice_chains(restarted->database(), kNif).valid());
    }
    Database::release_file(db);
    EXPECT_EQ(rows_in(db), answered + 1);
  }
}

}  // namespace
}  // namespace nubelia::test
