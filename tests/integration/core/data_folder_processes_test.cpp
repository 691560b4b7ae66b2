// Two processes on one data folder: while one issues invoices, a second start and a split
// from another process are refused, so no invoice that was answered as issued goes missing;
// once the first is killed with SIGKILL its lock does not block, the split runs, and every
// answered invoice is in the archive with both chains verifying, fingerprints recomputed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "api/data_folder_start.h"
#include "services/invoicing/issuing_fixture.h"
#include "services/maintenance/database_manager.h"
#include "services/storage/storage_records.h"
#include "services/verifactu/invoice_chain_check.h"
#include "support/test_support.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderVariable = "NUBELIA_FOLDER_TEST_DIR";
const char* const kIssuers[] = {"B12345674", "A58818501"};

std::vector<std::string> issued_numbers(const fs::path& file) {
  std::vector<std::string> out;
  if (!fs::exists(file)) return out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace

// Run only as the child of the test below: starts on the folder as the application does,
// then issues invoices one by one, noting each full number once the issue answered success.
TEST(DataFolderProcesses, DISABLED_ChildIssuesUntilKilled) {
  const char* folder = std::getenv(kFolderVariable);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of DataFolderProcesses.*";
  const fs::path dir(folder);
  const api::DataFolderStart start = api::open_data_folder(dir / "data" / "invoices.db", dir / "backups");
  ScopedAppDataDir app(dir / "app");
  InvoiceService service(InvoiceStores::of(std::make_shared<StorageService>((dir / "data" / "invoices.db").string())),
                         (dir / "data" / "out").string(), std::make_shared<SecureConfig>(),
                         std::make_shared<StandInRenderer>());
  const int answered = ::open((dir / "issued.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(answered, 0);
  for (int k = 1;; ++k) {
    Invoice invoice = issuing_invoice(kIssuers[k % 2], storage_detail::pad_number(k), "F1-2026");
    const IssueResult r = service.create_invoice(invoice, issuing_system());
    ASSERT_TRUE(r.ok()) << r.message();
    const std::string line = invoice.full_invoice_number() + "\n";
    ASSERT_EQ(::write(answered, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
}

TEST(DataFolderProcesses, AnotherProcessCannotSplitUnderAnIssuingOne) {
  TempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "backups");
  const fs::path db = dir / "data" / "invoices.db";

  const pid_t child = spawn_own_test("DataFolderProcesses.DISABLED_ChildIssuesUntilKilled",
                                     {std::string(kFolderVariable) + "=" + dir.path().string()});
  ASSERT_GT(child, 0);

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const auto wait_for = [&](std::size_t count) {
    while (issued_numbers(dir / "issued.txt").size() < count && std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, WNOHANG), 0) << "the issuing child ended on its own";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  wait_for(8);

  // While it issues: a second start and a split from this process are refused, and the
  // live file stays the child's.
  EXPECT_THROW(api::open_data_folder(db, dir / "backups"), DataFolderInUse);
  DatabaseManager manager(db.string());
  const Json refused = manager.check_and_split_if_needed({}, true);
  EXPECT_EQ(refused["split_performed"], false) << refused.dump();
  EXPECT_EQ(refused["reason"], "data_folder_in_use") << refused.dump();
  wait_for(issued_numbers(dir / "issued.txt").size() + 4);

  ::kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  const std::vector<std::string> answered = issued_numbers(dir / "issued.txt");
  ASSERT_GE(answered.size(), 12u) << "the child issued too little before the time limit";

  // Killed with the lock held: the next start is not blocked, and the split now runs.
  const api::DataFolderStart start = api::open_data_folder(db, dir / "backups");
  const Json split = manager.check_and_split_if_needed({}, true);
  ASSERT_EQ(split["split_performed"], true) << split.dump();

  // Every invoice answered as issued is in the archive, once; both files' chains verify.
  const fs::path archive = split["archive_path"].get<std::string>();
  {
    Database archived(archive.string());
    std::multiset<std::string> stored;
    auto conn = archived.connect();
    SQLite::Statement q(conn, "SELECT full_invoice_number FROM invoices WHERE invoice_type <> 'SEED'");
    while (q.executeStep()) stored.insert(q.getColumn(0).getString());
    for (const auto& number : answered) EXPECT_EQ(stored.count(number), 1u) << number;
    const ChainCheckReport report = check_invoice_chains(archived);
    EXPECT_TRUE(report.valid()) << report.faults.size() << " faults in the archive";
    EXPECT_GE(report.records, static_cast<std::int64_t>(answered.size()));
  }
  const ChainCheckReport live = check_invoice_chains(Database(db.string()));
  EXPECT_TRUE(live.valid()) << live.faults.size() << " faults in the live file";
}
