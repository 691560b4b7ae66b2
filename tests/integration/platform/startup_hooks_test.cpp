// The one-shot start-up hooks: the event log's start-up entry, then both chain checks (the
// whole invoice chain, as the page's check), then SQLite's check of the database file, then the
// store's upgrade work left for after the window.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <fstream>

#include "api/api_test_support.h"
#include "api/app_api.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "platform/shell.h"
#include "services/maintenance/database_health.h"
#include "services/storage/database.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace nubelia::platform {
namespace {

class StartupHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_to_stderr(false);
    set_app_data_dir_override(dir_.path());
    bridge_ = std::make_unique<api::AppApi>(nullptr, nubelia::api::OutsidePeers::loopback(),
                                            DataFolders::moved_to(dir_.path()));
  }
  void TearDown() override {
    bridge_.reset();
    set_app_data_dir_override(std::nullopt);
    set_log_to_stderr(true);
  }
  test::TempDir dir_;
  std::unique_ptr<api::AppApi> bridge_;
};

TEST_F(StartupHooks, AFailedStartupEntryDoesNotStopTheChainChecks) {
  struct Case {
    bool fail_startup;
    std::vector<std::string> logged;
  } cases[] = {{false, {}}, {true, {"error - event_log_service.on_app_startup failed (non-fatal)\n"}}};
  for (const auto& c : cases) {
    auto log = std::make_shared<test::RecordingEventLog>();
    log->fail_startup = c.fail_startup;
    bridge_->attach_event_log(log, nullptr);
    test::LogCapture capture("__main__");
    run_startup_event_hooks(*bridge_);
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"on_app_startup", "facturacion at start", "eventos"}));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), c.logged.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.logged[i], 0), 0u) << lines[i];
  }
}

// Changes one byte of the header of the page of the fingerprints' index, so that SQLite's
// check of the file finds it damaged (the chain check reads the table, not that index).
void damage_fingerprint_index(const std::string& path) {
  std::int64_t page = 0, page_size = 0;
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    page_size = db.execAndGet("PRAGMA page_size").getInt64();
    page = db.execAndGet(
                 "SELECT rootpage FROM sqlite_master WHERE type = 'index' AND tbl_name = 'invoices' "
                 "AND name LIKE 'sqlite_autoindex_invoices_%'")
               .getInt64();
  }
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  const std::int64_t at = (page - 1) * page_size + 3;
  char byte = 0;
  file.seekg(at);
  file.read(&byte, 1);
  byte = static_cast<char>(byte ^ 0x5a);
  file.seekp(at);
  file.write(&byte, 1);
}

// The legal steps come first, whatever the store's size: the start-up entry and the chain
// verdicts are on record before SQLite's check of the whole file has even begun.
TEST_F(StartupHooks, TheStartupEntryAndTheChainVerdictsComeBeforeTheFileCheck) {
  const std::string path = DataFolders::moved_to(dir_.path()).database_file();
  damage_fingerprint_index(path);
  const DatabaseHealth health(path);
  auto log = std::make_shared<test::RecordingEventLog>();
  std::vector<std::string> seen;  // each step, and whether the damage was found before it
  log->observe = [&](const std::string& step) {
    seen.push_back(step + (health.noted_damage() ? " after the file check" : ""));
  };
  bridge_->attach_event_log(log, nullptr);
  test::LogCapture capture("__main__");
  run_startup_event_hooks(*bridge_);
  EXPECT_EQ(seen, (std::vector<std::string>{"on_app_startup", "facturacion at start", "eventos"}));
  EXPECT_TRUE(health.noted_damage().has_value());
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(StartupHooks, WithoutAnEventLogNothingRunsAndNothingIsLogged) {
  test::LogCapture main_log("__main__");
  test::LogCapture api_log("api.app_api");
  bridge_->attach_event_log(nullptr, nullptr);
  run_startup_event_hooks(*bridge_);
  EXPECT_TRUE(main_log.lines().empty());
  EXPECT_TRUE(api_log.lines().empty());
}

// A store written before the IRPF copies existed opens with the column added and answers the
// page at once, its figures added up from the records; the hooks write the copies after the
// chain checks, and the page's answer stays the same.
TEST_F(StartupHooks, AStoreWithoutItsIrpfCopiesAnswersAtOnceAndGetsThemAfterTheChainChecks) {
  const std::string db_path = DataFolders::moved_to(dir_.path()).database_file();
  bridge_.reset();
  {
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    const char* amounts[] = {"1.5", "2.25", "\"0.5\""};
    for (int i = 0; i < 3; ++i) {
      db.exec(std::string("INSERT INTO invoices (issue_date, invoice_type, hash_value, invoice_data) VALUES "
                          "('2026-03-1") +
              std::to_string(i) + "', 'F1', 'H" + std::to_string(i) + "', '{\"irpf_amount\": " + amounts[i] + "}')");
    }
    db.exec("DROP INDEX idx_invoice_irpf_day");
    db.exec("ALTER TABLE invoices DROP COLUMN irpf_withheld");
  }
  Database::forget_schema_state(db_path);
  bridge_ = std::make_unique<api::AppApi>(nullptr, nubelia::api::OutsidePeers::loopback(),
                                          DataFolders::moved_to(dir_.path()));
  SQLite::Database db(db_path, SQLite::OPEN_READONLY);
  const auto copies = [&db] {
    return db.execAndGet("SELECT COUNT(*) FROM invoices WHERE irpf_withheld IS NOT NULL").getInt();
  };
  const auto irpf_of_march = [this] {
    const auto outcome = bridge_->call("get_dashboard_stats", Json::array({2026, 3, 1}));
    EXPECT_TRUE(outcome.error.empty()) << outcome.error;
    return outcome.result.value("irpf_month", Json()).dump();
  };
  const std::string before = irpf_of_march();
  EXPECT_EQ(before, R"({"irpf_total":4.25,"irpf_invoice_count":3})");
  EXPECT_EQ(copies(), 0);

  auto log = std::make_shared<test::RecordingEventLog>();
  bridge_->attach_event_log(log, nullptr);
  run_startup_event_hooks(*bridge_);
  EXPECT_EQ(log->calls(), (std::vector<std::string>{"on_app_startup", "facturacion at start", "eventos"}));
  EXPECT_EQ(copies(), 2);  // the amount written as text is left to its record
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM column_fills").getInt(), 0);
  EXPECT_EQ(irpf_of_march(), before);
}

// A store written before the per-issuer numbering's and the ledger rows' indexes opens
// without building them and answers the ledger and the next number at once; the hooks build
// them after the chain checks, and the answers stay the same.
TEST_F(StartupHooks, AStoreWithoutItsLaterIndexesAnswersAtOnceAndGetsThemAfterTheChainChecks) {
  const std::string db_path = DataFolders::moved_to(dir_.path()).database_file();
  bridge_.reset();
  const char* later[] = {"idx_invoice_issuer_series_value", "idx_invoice_ledger_rows"};
  {
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    for (int i = 1; i <= 3; ++i) {
      db.exec(
          "INSERT INTO invoices (invoice_series, invoice_number, issue_date, generation_timestamp, invoice_type, "
          "total_amount, hash_value, invoice_data) VALUES ('A', '" +
          std::to_string(i) + "', '2026-03-1" + std::to_string(i) + "', '2026-03-1" + std::to_string(i) +
          "T10:00:00', 'F1', " + std::to_string(i * 10) + ".5, 'H" + std::to_string(i) + "', '{}')");
    }
    for (const char* index : later) db.exec(std::string("DROP INDEX ") + index);
  }
  Database::forget_schema_state(db_path);
  bridge_ = std::make_unique<api::AppApi>(nullptr, nubelia::api::OutsidePeers::loopback(),
                                          DataFolders::moved_to(dir_.path()));
  SQLite::Database db(db_path, SQLite::OPEN_READONLY);
  const auto built = [&db, &later] {
    int n = 0;
    for (const char* index : later) {
      SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
      q.bind(1, index);
      n += q.executeStep() ? 1 : 0;
    }
    return n;
  };
  const auto answers = [this] {
    std::string out;
    for (const auto& [method, args] : {std::pair<const char*, Json>{"get_payment_ledger", Json::array()},
                                       {"get_next_invoice_number", Json::array({"F1", 2026, "A"})}}) {
      const auto outcome = bridge_->call(method, args);
      EXPECT_TRUE(outcome.error.empty()) << method << ": " << outcome.error;
      out += outcome.result.dump() + "\n";
    }
    return out;
  };
  const std::string before = answers();
  EXPECT_NE(before.find(R"("series":"A","number":"000004")"), std::string::npos) << before;
  EXPECT_NE(before.find(R"("total":30.5)"), std::string::npos) << before;
  EXPECT_EQ(built(), 0);

  bridge_->attach_event_log(std::make_shared<test::RecordingEventLog>(), nullptr);
  run_startup_event_hooks(*bridge_);
  EXPECT_EQ(built(), 2);
  EXPECT_EQ(answers(), before);
}

}  // namespace
}  // namespace nubelia::platform
