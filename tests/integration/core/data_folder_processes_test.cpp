// Two processes on one data folder: while one issues invoices, a second start and a split
// from another process are refused, so no invoice that was answered as issued goes missing;
// once the first is killed with SIGKILL its lock does not block, the split runs, and every
// answered invoice is in the archive with both chains verifying, fingerprints recomputed.
// The same holds for a second data folder whose database file is the first one's under
// another name (a hard link, a symbolic link): it is refused while the first issues.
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
#include "support/other_file_names.h"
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

// Run only as the child of the tests below: starts on the folder as the application does,
// then issues invoices one by one, noting each full number once the issue answered success.
TEST(DataFolderProcesses, DISABLED_ChildIssuesUntilKilled) {
  const char* folder = std::getenv(kFolderVariable);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of DataFolderProcesses.*";
  const fs::path dir(folder);
  const api::DataFolderStart start = api::open_data_folder(dir / "data" / "invoices.db", dir / "backups");
  ScopedAppDataDir app(dir / "app");
  const auto issuing = issuing_with_delivery(
      InvoiceStores::of(std::make_shared<StorageService>((dir / "data" / "invoices.db").string())),
      (dir / "data" / "out").string(), std::make_shared<SecureConfig>(), std::make_shared<StandInRenderer>());
  InvoiceIssuing& service = *issuing;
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

// The child above, spawned on `dir`, and the numbers it has answered as issued.
class IssuingChild {
 public:
  explicit IssuingChild(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "backups");
    pid_ = spawn_own_test("DataFolderProcesses.DISABLED_ChildIssuesUntilKilled",
                          {std::string(kFolderVariable) + "=" + dir.string()});
    EXPECT_GT(pid_, 0);
  }
  ~IssuingChild() { kill(); }
  IssuingChild(const IssuingChild&) = delete;
  IssuingChild& operator=(const IssuingChild&) = delete;

  std::vector<std::string> answered() const { return issued_numbers(dir_ / "issued.txt"); }
  // Waits until it has answered `count` issues (at most until the overall time limit).
  void wait_for(std::size_t count) {
    while (answered().size() < count && std::chrono::steady_clock::now() < give_up_) {
      int status = 0;
      ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "the issuing child ended on its own";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  fs::path dir_;
  pid_t pid_ = 0;
  std::chrono::steady_clock::time_point give_up_ = std::chrono::steady_clock::now() + std::chrono::seconds(120);
};

// Every invoice answered as issued is in the file `db` once, and its chains verify.
void expect_every_answered_invoice_once(const fs::path& db, const std::vector<std::string>& answered) {
  Database stored_file(db.string());
  std::multiset<std::string> stored;
  {
    auto conn = stored_file.connect();
    SQLite::Statement q(conn, "SELECT full_invoice_number FROM invoices WHERE invoice_type <> 'SEED'");
    while (q.executeStep()) stored.insert(q.getColumn(0).getString());
  }
  for (const auto& number : answered) EXPECT_EQ(stored.count(number), 1u) << number;
  const ChainCheckReport report = check_invoice_chains(stored_file);
  EXPECT_TRUE(report.valid()) << report.faults.size() << " faults in " << db;
  EXPECT_GE(report.records, static_cast<std::int64_t>(answered.size()));
}

// A split asked for while another process holds the file is refused for that reason.
void expect_split_refused(DatabaseManager& manager) {
  const Json refused = manager.check_and_split_if_needed({}, true);
  EXPECT_EQ(refused["split_performed"], false) << refused.dump();
  EXPECT_EQ(refused["reason"], "data_folder_in_use") << refused.dump();
}

}  // namespace

TEST(DataFolderProcesses, AnotherProcessCannotSplitUnderAnIssuingOne) {
  TempDir dir;
  const fs::path db = dir / "data" / "invoices.db";
  IssuingChild child(dir.path());
  child.wait_for(8);

  // While it issues: a second start and a split from this process are refused, and the
  // live file stays the child's.
  EXPECT_THROW(api::open_data_folder(db, dir / "backups"), DataFolderInUse);
  DatabaseManager manager(db.string());
  expect_split_refused(manager);
  child.wait_for(child.answered().size() + 4);

  child.kill();
  const std::vector<std::string> answered = child.answered();
  ASSERT_GE(answered.size(), 12u) << "the child issued too little before the time limit";

  // Killed with the lock held: the next start is not blocked, and the split now runs.
  const api::DataFolderStart start = api::open_data_folder(db, dir / "backups");
  const Json split = manager.check_and_split_if_needed({}, true);
  ASSERT_EQ(split["split_performed"], true) << split.dump();

  // Every invoice answered as issued is in the archive, once; both files' chains verify.
  expect_every_answered_invoice_once(split["archive_path"].get<std::string>(), answered);
  const ChainCheckReport live = check_invoice_chains(Database(db.string()));
  EXPECT_TRUE(live.valid()) << live.faults.size() << " faults in the live file";
}

TEST(DataFolderProcesses, AnotherNameOfTheDatabaseIsRefusedUnderAnIssuingProcess) {
  for (const OtherFileName& name : other_file_names()) {
    SCOPED_TRACE(name.what);
    TempDir dir;
    const fs::path db = dir / "data" / "invoices.db";
    // The child starts on a new store: its file exists only once it has issued.
    IssuingChild child(dir.path());
    child.wait_for(4);
    const fs::path other = dir / "other";
    fs::create_directories(other / "data");
    name.make(db, other / "data" / "invoices.db");

    try {
      api::open_data_folder(other / "data" / "invoices.db", other / "backups");
      ADD_FAILURE() << "a second process started on the issuing one's database";
    } catch (const DataFolderInUse& e) {
      EXPECT_NE(std::string(e.what()).find(fs::weakly_canonical(other / "data").string()), std::string::npos)
          << e.what();
    }
    DatabaseManager manager((other / "data" / "invoices.db").string());
    expect_split_refused(manager);
    child.wait_for(child.answered().size() + 4);

    child.kill();
    const std::vector<std::string> answered = child.answered();
    ASSERT_GE(answered.size(), 8u) << "the child issued too little before the time limit";
    // Once the child is gone the other name starts. Every answered invoice is in the file,
    // read through the child's name: SQLite keeps a killed writer's last commits in the log
    // beside the name it wrote through.
    EXPECT_NO_THROW(api::open_data_folder(other / "data" / "invoices.db", other / "backups"));
    expect_every_answered_invoice_once(db, answered);
  }
}
