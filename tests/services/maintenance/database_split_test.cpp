// The size check and the split: what the fresh file carries (every chain, every series,
// the records AEAT has not accepted, issuers and open work), a split that fails or is
// killed half-way, the archive names, listing and deletion.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "config/data_folders.h"
#include "config/secure_config.h"
#include "models/invoice.h"
#include "services/maintenance/database_manager.h"
#include "services/storage/storage_fixture.h"
#include "services/storage/storage_service.h"
#include "support/folder_listing.h"
#include "support/test_support.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// 09:30:15 local time on 14 March 2025.
std::chrono::system_clock::time_point split_time() {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = 9;
  tm.tm_min = 30;
  tm.tm_sec = 15;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class SplitTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir app;
  fs::path data = dir / "data";
  std::string db_path = (data / "invoices.db").string();
  std::shared_ptr<StorageService> store;

  void SetUp() override {
    set_app_data_dir_override(app.path());
    store = std::make_shared<StorageService>(db_path);
  }
  void TearDown() override { set_app_data_dir_override(std::nullopt); }

  DatabaseManager manager(DatabaseManagerOptions options = {}) {
    if (!options.clock) options.clock = split_time;
    return DatabaseManager(db_path, std::move(options));
  }

  void exec(const std::string& sql) {
    auto db = store->database().connect();
    db.exec(sql);
  }
  std::int64_t count(const std::string& sql) {
    auto db = store->database().connect();
    return db.execAndGet(sql).getInt64();
  }

  // Issued through the store's append, driven as issuing drives it: number drawn, linked to the issuer's tail; the
  // number drawn goes to `number` when given.
  std::int64_t issue(const std::string& nif, const std::string& series, bool accepted,
                     const std::string& environment = "preproduction", std::string* number = nullptr) {
    InvoiceFields f;
    f.invoice_series = series;
    f.issue_date = DateTime(LocalDateTime{date::local_days{date::year{2026} / 3 / 14}});
    f.issuer = Issuer{{.name = "Issuer " + nif, .nif = nif}};
    f.recipient = Recipient{{.name = "Cliente", .nif = "12345678Z"}};
    f.items = {InvoiceItem{.description = "Work", .quantity = 1, .unit_price = 100.0, .vat_rate = 21.0}};
    Invoice inv(std::move(f));
    const AppendStep<std::int64_t> appended = append_record(
        *store, inv,
        [](Invoice& i, const ChainTail& tail) {
          // The issuer and the mode are part of it, as a real fingerprint's issuer and time
          // stamp are: issuers, and test records, number apart.
          return ChainedRecordTexts{.hash_value = fake_hash(tail.previous_hash + "|" + i.issuer->nif + "|" +
                                                            i.environment + "|" + i.full_invoice_number())};
        },
        {.draw_number = true, .environment = environment});
    if (!appended) throw std::runtime_error(appended.message());
    const std::int64_t id = appended.value();
    if (accepted) store->submissions().update_aeat_status(id, "Correcto");
    if (number) *number = inv.full_invoice_number();
    return id;
  }

  std::set<std::int64_t> pending_ids() {
    std::set<std::int64_t> out;
    for (const StoredInvoiceRow& r : store->submissions().get_pending_invoices("preproduction")) out.insert(r.id);
    return out;
  }

  std::vector<std::string> names_in(const fs::path& folder) { return test::names_in_folder(folder); }
};

struct IssuedRow {
  const char* nif;
  const char* series;
  bool accepted;
};

// Issuers that switch series, share a series, and wait for AEAT at the start, the middle
// and the end of their chains.
const IssuedRow kHistory[] = {
    {"B22222222", "A", true},  {"B22222222", "A", false},                            // waits for AEAT mid-chain
    {"B11111111", "A", true},  {"B11111111", "A", true},  {"B11111111", "A", true},  // A's last number, mid-chain
    {"B11111111", "B", true},  {"B11111111", "B", true},  {"B22222222", "C", true},
    {"B33333333", "D", false}, {"B33333333", "D", false},  // a whole chain waiting
    {"B22222222", "C", true},  {"B44444444", "E", true},
};
const char* const kIssuers[] = {"B11111111", "B22222222", "B33333333", "B44444444"};
const char* const kSeries[] = {"A", "B", "C", "D", "E"};

TEST_F(SplitTest, TheFreshFileGoesOnWhereTheOldOneEnded) {
  exec(
      "INSERT INTO issuers (nif, name) VALUES ('B11111111', 'One'), ('B22222222', 'Two'), "
      "('B33333333', 'Three'), ('B44444444', 'Four'), ('B55555555', 'No invoices yet')");
  for (const auto& row : kHistory) issue(row.nif, row.series, row.accepted);
  exec(
      "INSERT INTO saved_bank_accounts (label, iban, issuer_nif) VALUES ('Main', 'ES9121000418450200051332', "
      "'B11111111')");
  exec("INSERT INTO invoice_series_catalog (series, issuer_nif) VALUES ('Z', 'B44444444')");
  exec("INSERT INTO products (code, name, price) VALUES ('P1', 'Product', 10)");
  exec("INSERT INTO customers (nif, name) VALUES ('12345678Z', 'Cliente')");
  exec(
      "INSERT INTO recurring_invoices (name, customer_nif, schedule_type, next_generation_date, template_data) "
      "VALUES ('Monthly', '12345678Z', 'monthly', '2026-04-01', '{}')");
  exec(
      "INSERT INTO budgets (budget_number, series, issue_date, items_json, subtotal, iva_total, total_amount, "
      "status) VALUES ('1', 'P', '2026-03-01', '[]', 1, 0, 1, 'sent'), "
      "('2', 'P', '2026-03-01', '[]', 1, 0, 1, 'converted')");
  exec(
      "INSERT INTO contracts (title, counterparty_name, counterparty_email, pdf_path, status) VALUES "
      "('Open', 'X', 'x@example.com', '/a.pdf', 'sent'), ('Done', 'Y', 'y@example.com', '/b.pdf', 'fully_signed')");
  exec(
      "INSERT INTO eventos (issuer_nif, event_type, hash_value, previous_hash, generation_timestamp) VALUES "
      "('B11111111', 'INICIO', 'E1', '', 't1'), ('B11111111', 'FIN', 'E2', 'E1', 't2')");

  std::map<std::string, std::string> tails;
  for (const char* nif : kIssuers) tails[nif] = store->invoices().get_last_invoice_hash(nif).previous_hash;
  std::map<std::string, NextInvoiceNumber> next;
  for (const char* s : kSeries) next[s] = store->numbering().get_next_invoice_number(2026, "F1", s);
  const auto pending = pending_ids();
  ASSERT_EQ(pending.size(), 3u);
  const std::int64_t rows_before = count("SELECT COUNT(*) FROM invoices");
  const std::string live_before = read_file(db_path);

  auto m = manager();
  const Json result = m.check_and_split_if_needed({}, true);
  ASSERT_TRUE(result["split_performed"].get<bool>()) << result.dump();
  EXPECT_EQ(result["archive_filename"], "invoices_archive_20250314_093015.db");
  // The archive is the old file byte for byte, alone: the split's own reading of it
  // neither changed it nor left a log beside it.
  EXPECT_TRUE(read_file(result["archive_path"].get<std::string>()) == live_before);
  for (const auto& name : names_in(data))
    EXPECT_FALSE(name.starts_with("invoices_archive_20250314_093015.db-")) << name;
  EXPECT_EQ(result["seed_invoice"], "E000001");
  EXPECT_EQ(result["products_copied"], 1);
  EXPECT_EQ(result["customers_copied"], 1);
  EXPECT_FALSE(result["pending_processed"].get<bool>());
  {
    SQLite::Database archive(result["archive_path"].get<std::string>(), SQLite::OPEN_READONLY);
    EXPECT_EQ(archive.execAndGet("SELECT COUNT(*) FROM invoices").getInt64(), rows_before);
  }
  EXPECT_LT(count("SELECT COUNT(*) FROM invoices"), rows_before);
  // The fresh file counts the rows it was given (the list places its last page so).
  EXPECT_EQ(count("SELECT total FROM invoice_row_count"), count("SELECT COUNT(*) FROM invoices"));

  EXPECT_EQ(pending_ids(), pending);
  for (const char* nif : kIssuers) {
    SCOPED_TRACE(nif);
    EXPECT_TRUE(store->invoices().verify_hash_chain(nif));
    EXPECT_EQ(store->invoices().get_last_invoice_hash(nif).previous_hash, tails[nif]);
  }
  for (const char* s : kSeries) {
    SCOPED_TRACE(s);
    EXPECT_EQ(store->numbering().get_next_invoice_number(2026, "F1", s), next[s]);
  }
  // The first new invoice of each issuer links to its last archived one and takes the
  // series' next number; new ids never reuse archived ones.
  const std::int64_t top_id = count("SELECT MAX(seq) FROM sqlite_sequence WHERE name = 'invoices'");
  // Each issuer's A goes on from its own last number, archived ones included.
  const std::map<std::string, std::string> next_a = {
      {"B11111111", "000004"}, {"B22222222", "000003"}, {"B33333333", "000001"}, {"B44444444", "000001"}};
  for (const char* nif : kIssuers) {
    SCOPED_TRACE(nif);
    const auto id = issue(nif, "A", true);
    EXPECT_GT(id, top_id);
    auto db = store->database().connect();
    SQLite::Statement q(db, "SELECT previous_hash, invoice_number FROM invoices WHERE id = ?");
    q.bind(1, id);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), tails[nif]);
    EXPECT_EQ(q.getColumn(1).getString(), next_a.at(nif));
    EXPECT_TRUE(store->invoices().verify_hash_chain(nif));
  }
  // Over every record of the series: after B11111111's 000004.
  EXPECT_EQ(store->numbering().get_next_invoice_number(2026, "F1", "A").number, "000005");

  struct Kept {
    const char* what;
    const char* sql;
    std::int64_t rows;
  };
  const Kept kept[] = {
      {"issuers", "SELECT COUNT(*) FROM issuers", 5},
      {"bank accounts", "SELECT COUNT(*) FROM saved_bank_accounts WHERE issuer_nif = 'B11111111'", 1},
      {"series catalogue", "SELECT COUNT(*) FROM invoice_series_catalog WHERE series = 'Z'", 1},
      {"recurring templates", "SELECT COUNT(*) FROM recurring_invoices", 1},
      {"open budgets only", "SELECT COUNT(*) FROM budgets WHERE budget_number = '1'", 1},
      {"no converted budget", "SELECT COUNT(*) FROM budgets WHERE budget_number = '2'", 0},
      {"open contracts only", "SELECT COUNT(*) FROM contracts", 1},
      {"event chain tail as it was", "SELECT COUNT(*) FROM eventos WHERE hash_value = 'E2' AND previous_hash = 'E1'",
       1},
      {"fresh event chain start", "SELECT COUNT(*) FROM event_chain_starts WHERE issuer_nif = 'B11111111'", 1},
      {"its archive listed as noted",
       "SELECT COUNT(*) FROM noted_archives WHERE archive_name LIKE 'invoices_archive_%'", 1},
  };
  for (const auto& k : kept) EXPECT_EQ(count(k.sql), k.rows) << k.what;
  EXPECT_TRUE(store->events().verify_event_chain("B11111111"));
  EXPECT_EQ(count("SELECT total FROM invoice_row_count"), count("SELECT COUNT(*) FROM invoices"));
}

// An issuer's production and preproduction records form two chains: the fresh file carries
// the end of each, and new records of either mode link to their own chain's tail.
TEST_F(SplitTest, EachChainOfAnIssuerGoesOnInTheFreshFile) {
  struct Row {
    const char* environment;
    bool accepted;
  } rows[] = {{"production", true},  {"preproduction", true}, {"production", true}, {"preproduction", false},
              {"production", false}, {"preproduction", true}, {"production", true}};
  for (const auto& row : rows) issue("B11111111", "A", row.accepted, row.environment);
  auto tail_of = [&](const char* environment) {
    auto db = store->database().connect();
    SQLite::Statement q(db, "SELECT hash_value FROM invoices WHERE environment = ? ORDER BY id DESC LIMIT 1");
    q.bind(1, environment);
    EXPECT_TRUE(q.executeStep());
    return q.getColumn(0).getString();
  };
  const std::string real_tail = tail_of("production"), test_tail = tail_of("preproduction");

  auto m = manager();
  const Json result = m.check_and_split_if_needed({}, true);
  ASSERT_TRUE(result["split_performed"].get<bool>()) << result.dump();
  EXPECT_TRUE(store->invoices().verify_hash_chain("B11111111"));
  for (const auto& [environment, tail] : {std::pair{"production", real_tail}, std::pair{"preproduction", test_tail}}) {
    SCOPED_TRACE(environment);
    const auto id = issue("B11111111", "A", false, environment);
    auto db = store->database().connect();
    SQLite::Statement q(db, "SELECT previous_hash FROM invoices WHERE id = ?");
    q.bind(1, id);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), tail);
  }
  EXPECT_TRUE(store->invoices().verify_hash_chain("B11111111"));
}

TEST_F(SplitTest, SizeThresholdAndQueueDrainAnswers) {
  auto m = manager();
  const Json within = m.check_and_split_if_needed({}, false);
  EXPECT_FALSE(within["split_performed"].get<bool>());
  EXPECT_EQ(within["message"], "Database size within limits");

  struct SizeRow {
    std::int64_t bytes;
    bool needs_split;
  };
  const fs::path sized = dir / "sized" / "invoices.db";
  fs::create_directories(sized.parent_path());
  DatabaseManager size_only(sized.string());
  EXPECT_EQ(size_only.get_db_size_mb(), 0.0);
  for (const auto& row : {SizeRow{kDbSizeThresholdBytes, false}, SizeRow{kDbSizeThresholdBytes + 1, true}}) {
    { std::ofstream(sized, std::ios::app); }
    fs::resize_file(sized, static_cast<std::uintmax_t>(row.bytes));
    EXPECT_EQ(size_only.needs_split(), row.needs_split) << row.bytes;
  }

  // Only a drain that happened is reported, with its own counts.
  struct DrainRow {
    const char* what;
    DatabaseManager::QueueDrain drain;
    bool processed;
    Json success;
    Json errors;
  };
  const DrainRow drains[] = {
      {"drained",
       [] {
         return std::optional(std::pair<std::int64_t, std::int64_t>{3, 1});
       },
       true, 3, 1},
      {"nothing drained", [] { return std::optional<std::pair<std::int64_t, std::int64_t>>(); }, false, nullptr,
       nullptr},
      {"drain failed",
       []() -> std::optional<std::pair<std::int64_t, std::int64_t>> { throw std::runtime_error("offline"); }, false,
       nullptr, nullptr},
      {"no drain", {}, false, nullptr, nullptr},
  };
  issue("B11111111", "A", false);
  for (const auto& row : drains) {
    SCOPED_TRACE(row.what);
    const Json r = m.check_and_split_if_needed(row.drain, true);
    ASSERT_TRUE(r["split_performed"].get<bool>()) << r.dump();
    EXPECT_EQ(r["pending_processed"].get<bool>(), row.processed);
    EXPECT_EQ(r.value("pending_success", Json(nullptr)), row.success);
    EXPECT_EQ(r.value("pending_errors", Json(nullptr)), row.errors);
  }
  // Four splits within one second: four archives, none overwritten.
  const auto archives = m.list_archives();
  ASSERT_EQ(archives.size(), 4u);
  EXPECT_EQ(archives[0]["filename"], "invoices_archive_20250314_093015_3.db");
  EXPECT_EQ(archives[3]["filename"], "invoices_archive_20250314_093015.db");
  for (const auto& a : archives) {
    EXPECT_EQ(a["created_at"], "2025-03-14 09:30");
    EXPECT_EQ(a["invoice_count"], 1);
  }
  EXPECT_TRUE(store->invoices().verify_hash_chain("B11111111"));
  EXPECT_EQ(pending_ids().size(), 1u);
}

// A record AEAT has answered is settled and stays in the archive; only one that still waits
// for AEAT is carried whole, and with it the rest of its issuer's chain.
TEST_F(SplitTest, OnlyRecordsWaitingForAeatAreCarriedWhole) {
  struct StatusRow {
    const char* nif;
    const char* first_status;  // of the issuer's first record; the two after it are accepted
    std::int64_t rows_after;   // the issuer's rows in the fresh file
    std::int64_t seeds_after;
  };
  const StatusRow rows[] = {
      {"B11111111", "Correcto", 1, 1},
      {"B22222222", "AceptadoConErrores:2004", 1, 1},
      {"B33333333", "Rechazado:1100", 1, 1},
      {"B44444444", "pending", 3, 0},
  };
  std::map<std::string, std::string> tails;
  for (const auto& row : rows) {
    const auto first = issue(row.nif, row.nif, false);
    store->submissions().update_aeat_status(first, row.first_status);
    issue(row.nif, row.nif, true);
    issue(row.nif, row.nif, true);
    tails[row.nif] = store->invoices().get_last_invoice_hash(row.nif).previous_hash;
  }
  const auto pending = pending_ids();
  ASSERT_EQ(pending.size(), 1u);

  const Json result = manager().check_and_split_if_needed({}, true);
  ASSERT_TRUE(result["split_performed"].get<bool>()) << result.dump();
  EXPECT_EQ(pending_ids(), pending);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first_status);
    const std::string where = std::string(" FROM invoices WHERE issuer_nif = '") + row.nif + "'";
    EXPECT_EQ(count("SELECT COUNT(*)" + where), row.rows_after);
    EXPECT_EQ(count("SELECT COUNT(*)" + where + " AND invoice_type = 'SEED'"), row.seeds_after);
    EXPECT_TRUE(store->invoices().verify_hash_chain(row.nif));
    EXPECT_EQ(store->invoices().get_last_invoice_hash(row.nif).previous_hash, tails[row.nif]);
    EXPECT_EQ(store->numbering().get_next_invoice_number(2026, "F1", row.nif).number, "000004");
  }
}

// When what must stay (records still waiting for AEAT) is past the limit by itself, a
// split would gain nothing and leave a new archive after every invoice: it is refused and
// the live file stays as it was.
TEST_F(SplitTest, NoSplitWhenWhatMustStayIsPastTheLimit) {
  issue("B11111111", "A", true);
  const auto waiting = issue("B11111111", "A", false);
  exec("UPDATE invoices SET signed_xml = randomblob(" + std::to_string(kDbSizeThresholdBytes) +
       ") WHERE id = " + std::to_string(waiting));
  auto m = manager();
  ASSERT_TRUE(m.needs_split());
  const std::string before = read_file(db_path);

  bool completed = false;
  DatabaseManagerOptions options;
  options.on_split_complete = [&](const Json&) { completed = true; };
  const Json r = manager(options).check_and_split_if_needed({}, false);
  EXPECT_FALSE(r["split_performed"].get<bool>());
  EXPECT_EQ(r.value("reason", ""), "kept_rows_over_limit") << r.dump();
  EXPECT_TRUE(r.contains("error"));
  EXPECT_FALSE(completed);
  EXPECT_TRUE(read_file(db_path) == before);
  EXPECT_TRUE(m.list_archives().empty());
  std::vector<std::string> names = names_in(data);
  std::erase_if(names, [](const std::string& n) { return n == "invoices.db-wal" || n == "invoices.db-shm"; });
  EXPECT_EQ(names, std::vector<std::string>{"invoices.db"});
}

// A split that fails at any step answers the failure and leaves the live file as it was,
// with no archive and no work file left behind.
TEST_F(SplitTest, AFailedSplitLeavesTheLiveFileAsItWas) {
  for (const auto& row : kHistory) issue(row.nif, row.series, row.accepted);
  const std::string before = read_file(db_path);
  for (const char* at : {"locked", "archived", "built", "checked", "side_files_removed"}) {
    SCOPED_TRACE(at);
    bool announced = false, completed = false;
    DatabaseManagerOptions options;
    options.on_split_required = [&](double) { announced = true; };
    options.on_split_complete = [&](const Json&) { completed = true; };
    options.split_step = [at](std::string_view step) {
      if (step == at) throw std::runtime_error("disk full");
    };
    const Json r = manager(options).check_and_split_if_needed({}, true);
    EXPECT_EQ(r, (Json{{"split_performed", false}, {"error", "disk full"}}));
    EXPECT_TRUE(announced);
    EXPECT_FALSE(completed);
    EXPECT_EQ(read_file(db_path), before);
    // The store's own write-ahead log may lie beside it; no archive or work file may.
    std::vector<std::string> names = names_in(data);
    std::erase_if(names, [](const std::string& n) { return n == "invoices.db-wal" || n == "invoices.db-shm"; });
    EXPECT_EQ(names, std::vector<std::string>{"invoices.db"});
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), static_cast<std::int64_t>(std::size(kHistory)));
}

// A split asked for while threads issue without a pause takes its turn between two issues,
// rather than waiting for a moment with no issue under way (which never comes) until it
// gives up; the issues go on on the fresh file, and every number answered is kept once.
TEST_F(SplitTest, ASplitUnderSteadyIssuingRunsBetweenTwoIssues) {
  for (const auto& row : kHistory) issue(row.nif, row.series, row.accepted);
  constexpr int kThreads = 6;
  constexpr int kIssuesAfter = 30;  // issue attempts after the split, all threads together
  std::atomic<bool> split_done{false};
  std::atomic<int> attempts_after{0};
  std::atomic<int> issued{0};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> answered;  // issuer, number
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, nif = std::string(kIssuers[t % 4])] {
      while (attempts_after < kIssuesAfter) {
        const bool after = split_done;
        try {
          std::string number;
          issue(nif, "T", false, "preproduction", &number);
          std::lock_guard guard(mutex);
          answered.emplace_back(nif, number);
        } catch (const std::exception& e) {
          std::lock_guard guard(mutex);
          failures.push_back(e.what());
        }
        ++issued;
        if (after) ++attempts_after;
      }
    });
  }
  while (issued < 3 * kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  DatabaseManagerOptions options;
  options.lock_wait = std::chrono::seconds(20);
  const Json result = manager(options).check_and_split_if_needed({}, true);
  split_done = true;
  for (auto& t : threads) t.join();

  ASSERT_EQ(result.value("split_performed", false), true) << result;
  EXPECT_TRUE(failures.empty()) << failures.front();
  std::set<std::pair<std::string, std::string>> kept;
  for (const auto& path : {db_path, result["archive_path"].get<std::string>()}) {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT issuer_nif, full_invoice_number FROM invoices WHERE invoice_series = 'T'");
    while (q.executeStep()) kept.emplace(q.getColumn(0).getString(), q.getColumn(1).getString());
  }
  const std::set<std::pair<std::string, std::string>> unique(answered.begin(), answered.end());
  EXPECT_EQ(unique.size(), answered.size()) << "a number was answered twice";
  for (const auto& row : answered) EXPECT_EQ(kept.count(row), 1u) << row.first << " " << row.second;
  EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT issuer_nif, full_invoice_number FROM invoices "
                  "GROUP BY 1, 2 HAVING COUNT(*) > 1)"),
            0);
}

// Runs a split in a child process that kills itself with SIGKILL on reaching `at`; true
// when the child ended that way.
bool split_killed_at(const std::string& db_path, const std::string& at) {
  const pid_t child = ::fork();
  if (child == 0) {
    DatabaseManagerOptions options;
    options.split_step = [at](std::string_view step) {
      if (step == at) ::kill(::getpid(), SIGKILL);
    };
    DatabaseManager(db_path, options).check_and_split_if_needed({}, true);
    ::_exit(0);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A split killed at each of its steps leaves the old file or the fresh one, each whole.
TEST_F(SplitTest, AKilledSplitLeavesAWholeLiveFile) {
  for (const auto& row : kHistory) issue(row.nif, row.series, row.accepted);
  const std::int64_t rows_before = count("SELECT COUNT(*) FROM invoices");
  for (const char* at : {"locked", "archived", "built", "checked", "side_files_removed", "renamed"}) {
    SCOPED_TRACE(at);
    const bool replaced = std::string(at) == "renamed";
    ASSERT_TRUE(split_killed_at(db_path, at));
    {
      SQLite::Database check(db_path, SQLite::OPEN_READONLY);
      EXPECT_EQ(check.execAndGet("PRAGMA integrity_check").getString(), "ok");
    }
    const std::int64_t rows = count("SELECT COUNT(*) FROM invoices");
    if (replaced) {
      EXPECT_LT(rows, rows_before);
    } else {
      EXPECT_EQ(rows, rows_before);
    }
    for (const char* nif : kIssuers) EXPECT_TRUE(store->invoices().verify_hash_chain(nif)) << nif;
  }
  // The next split clears what the killed ones left beside the database and the archives.
  const Json r = manager().check_and_split_if_needed({}, true);
  ASSERT_TRUE(r["split_performed"].get<bool>()) << r.dump();
  for (const auto& name : names_in(data)) EXPECT_NE(name[0], '.') << name;
}

// The archive is the old file under a second name. A split that stops after taking that
// name and before the fresh file takes the live one leaves a name of the live file itself
// in the archive folder: the start removes that name alone, so that no archive is ever the
// file the store goes on writing. After a split the archive and the live file are two files.
TEST_F(SplitTest, AnArchiveNameOfTheLiveFileItselfIsRemovedAndAnArchiveNeverChanges) {
  for (const auto& row : kHistory) issue(row.nif, row.series, row.accepted);
  const auto archive_names = [&] {
    std::vector<std::string> names = names_in(data);
    std::erase_if(names, [](const std::string& n) { return !n.starts_with(kArchivePrefix); });
    return names;
  };
  ASSERT_TRUE(split_killed_at(db_path, "archived"));
  ASSERT_EQ(archive_names().size(), 1u);
  const std::string stale = archive_names()[0];
  EXPECT_TRUE(fs::equivalent(data / stale, db_path));
  const std::string live = read_file(db_path);
  // With the killed split's work files, which are all the rest.
  std::vector<std::string> removed;
  for (const auto& path : DatabaseManager::remove_stale_work_files(db_path, data))
    if (path.filename().string()[0] != '.') removed.push_back(path.filename().string());
  EXPECT_EQ(removed, std::vector<std::string>{stale});
  EXPECT_TRUE(archive_names().empty());
  EXPECT_EQ(read_file(db_path), live);
  for (const char* nif : kIssuers) EXPECT_TRUE(store->invoices().verify_hash_chain(nif)) << nif;

  const Json r = manager().check_and_split_if_needed({}, true);
  ASSERT_TRUE(r["split_performed"].get<bool>()) << r.dump();
  const fs::path archive = r["archive_path"].get<std::string>();
  EXPECT_FALSE(fs::equivalent(archive, db_path));
  const std::string archived = read_file(archive);
  issue("B11111111", "A", true);
  EXPECT_EQ(read_file(archive), archived);
  EXPECT_TRUE(DatabaseManager::remove_stale_work_files(db_path, data).empty());
}

TEST_F(SplitTest, ArchiveListingAndReading) {
  issue("B11111111", "A", true);
  issue("B11111111", "A", false);
  auto m = manager();
  const Json r = m.check_and_split_if_needed({}, true);
  ASSERT_TRUE(r["split_performed"].get<bool>()) << r.dump();
  write_file(data / "invoices_archive_notadate.db", "not a database");
  write_file(data / "invoices_archive_20250101_000000.db.bak", "ignored");
  write_file(data / "notes.txt", "ignored");
  { std::ofstream(data / "invoices_archive_20240101_000000.db"); }
  fs::resize_file(data / "invoices_archive_20240101_000000.db", 1048576 + 524288);

  const auto archives = m.list_archives();
  std::vector<std::string> names;
  for (const auto& a : archives) names.push_back(a["filename"]);
  EXPECT_EQ(names, (std::vector<std::string>{"invoices_archive_notadate.db", "invoices_archive_20250314_093015.db",
                                             "invoices_archive_20240101_000000.db"}));
  EXPECT_EQ(archives[0]["created_at"], "Unknown");
  EXPECT_EQ(archives[0]["invoice_count"], 0);
  EXPECT_EQ(archives[1]["invoice_count"], 2);
  EXPECT_EQ(archives[2]["size_mb"], 1.5);
  EXPECT_EQ(archives[2]["created_at"], "2024-01-01 00:00");

  const auto invoices = m.get_archive_invoices(archives[1]["path"]);
  ASSERT_EQ(invoices.size(), 2u);
  EXPECT_EQ(invoices[0].invoice_number, "000002");
  EXPECT_EQ(invoices[0].aeat_status, "pending");
  EXPECT_GT(invoices[0].id, invoices[1].id);
  // The listing's dictionary: its keys in order, a number for the id and total, null for
  // an absent text.
  ArchivedInvoice bare = invoices[0];
  bare.invoice_series.reset();
  const Json row = bare.to_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "invoice_series", "invoice_number", "invoice_type", "issue_date",
                                            "total", "aeat_status", "hash_value", "full_invoice_number"}));
  EXPECT_TRUE(row["id"].is_number_integer());
  EXPECT_TRUE(row["total"].is_number());
  EXPECT_TRUE(row["invoice_series"].is_null());
  EXPECT_EQ(row["invoice_number"], "000002");
  EXPECT_TRUE(m.get_archive_invoices(archives[0]["path"]).empty());
  EXPECT_TRUE(m.get_archive_invoices((data / "missing.db").string()).empty());
  // A folder whose name holds characters that a database address would read otherwise.
  const fs::path odd = dir / "odd %41 #name? a";
  fs::create_directories(odd);
  fs::copy_file(archives[1]["path"].get<std::string>(), odd / "invoices_archive_20250314_093015.db");
  DatabaseManagerOptions odd_options;
  odd_options.archive_dir = odd.string();
  const DatabaseManager odd_manager(db_path, odd_options);
  const auto odd_archives = odd_manager.list_archives();
  ASSERT_EQ(odd_archives.size(), 1u);
  EXPECT_EQ(odd_archives[0]["invoice_count"], 2);
  EXPECT_EQ(odd_manager.get_archive_invoices(odd_archives[0]["path"]).size(), 2u);
  // Reading leaves nothing beside an archive.
  for (const char* side : {"-wal", "-shm", "-journal"})
    EXPECT_FALSE(fs::exists(data / (std::string("invoices_archive_20250314_093015.db") + side))) << side;
}

// Only an archive file of the archive folder is ever deleted.
TEST_F(SplitTest, DeleteArchiveRefusesEverythingElse) {
  auto m = manager();  // the archive folder is the database's own folder
  const Json r = m.check_and_split_if_needed({}, true);
  ASSERT_TRUE(r["split_performed"].get<bool>()) << r.dump();
  const std::string archive = r["archive_path"];
  const std::string name = "invoices_archive_20250101_000000.db";
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "data_old");
  write_file(dir / "outside" / name, "x");
  write_file(dir / "data_old" / name, "x");
  write_file(data / "notes.txt", "x");
  fs::create_symlink(db_path, data / "invoices_archive_20250101_000001.db");
  fs::create_symlink(dir / "outside", data / "linked");
  fs::create_hard_link(db_path, data / "invoices_archive_20250101_000002.db");

  struct Refused {
    const char* what;
    fs::path path;
  };
  const Refused refused[] = {
      {"the live database", db_path},
      {"the live database by a relative path", fs::relative(db_path)},
      {"a parent-folder escape", data / ".." / "outside" / name},
      {"a link to the live database", data / "invoices_archive_20250101_000001.db"},
      {"a file through a linked folder", data / "linked" / name},
      {"a sibling folder with a shared prefix", dir / "data_old" / name},
      {"another file of the folder", data / "notes.txt"},
      {"a second name of the live database", data / "invoices_archive_20250101_000002.db"},
      {"a missing archive", data / "invoices_archive_20990101_000000.db"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.what);
    const bool existed = fs::exists(fs::symlink_status(row.path));
    EXPECT_FALSE(m.delete_archive(row.path.string()));
    EXPECT_EQ(fs::exists(fs::symlink_status(row.path)), existed);
  }
  EXPECT_TRUE(fs::exists(db_path));
  write_file(archive + "-wal", "a reader's log");
  EXPECT_TRUE(m.delete_archive(archive));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(archive + "-wal"));
  EXPECT_TRUE(fs::exists(db_path));
}

}  // namespace
