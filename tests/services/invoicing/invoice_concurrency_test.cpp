// Issues running side by side: eight threads issuing at once, and a process killed in the
// middle of a batch. Chains, numbers and file names must come out as one issue at a time
// would leave them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "services/invoicing/issuing_fixture.h"
#include "services/verifactu/invoice_chain_check.h"
#include "support/test_support.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKilledBatchFolder = "NUBELIA_KILLED_BATCH_FOLDER";

// A stand-in PDF renderer that any number of threads may call at once.
class SharedRenderer : public PdfRenderer {
 public:
  PdfRenderStatus render(const std::string&, std::ostream& dest, const std::string&) override {
    dest << "%PDF-1.4 stand-in";
    return {0, ""};
  }
};

struct ConcurrentIssuingTest : IssuingTest {
  void SetUp() override { service = issuing_service(std::make_shared<SharedRenderer>()); }
};

Issuer issuer_of(const std::string& nif) {
  Issuer issuer;
  issuer.name = "Emisor " + nif;
  issuer.nif = nif;
  return issuer;
}

}  // namespace

TEST_F(ConcurrentIssuingTest, EightThreadsKeepUnbrokenChainsUniqueNumbersAndFiles) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  const std::vector<std::vector<std::string>> rounds = {{"B12345674"}, {"B12345674", "A58818501"}};
  std::int64_t before = 0;
  for (const auto& issuers : rounds) {
    SCOPED_TRACE(std::to_string(issuers.size()) + " issuer(s)");
    std::mutex mutex;
    std::vector<IssueResult> results;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kEach; ++k) {
          // Both issuers number one series each on their own, so the two draw the same
          // numbers and would name their files alike.
          Invoice invoice =
              issuing_invoice(issuers[(t + k) % issuers.size()], "", "C" + std::to_string(issuers.size()));
          IssueResult r = service->create_numbered_invoice(invoice, issuing_system());
          std::lock_guard guard(mutex);
          results.push_back(std::move(r));
        }
      });
    }
    for (auto& th : threads) th.join();

    ASSERT_EQ(results.size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::string> numbers, pdfs, xmls;
    std::map<std::string, std::set<std::string>> issuer_numbers;
    for (const IssueResult& r : results) {
      ASSERT_TRUE(r.ok()) << r.message();
      ASSERT_TRUE(!r->pdf_path.empty());
      EXPECT_TRUE(fs::exists(r->pdf_path)) << r->pdf_path;
      EXPECT_TRUE(fs::exists(r->xml_path)) << r->xml_path;
      EXPECT_EQ(column(r->invoice_id, "pdf_path"), r->pdf_path);
      const std::string number = column(r->invoice_id, "full_invoice_number").get<std::string>();
      const std::string nif = column(r->invoice_id, "issuer_nif").get<std::string>();
      numbers.insert(nif + " " + number);
      issuer_numbers[nif].insert(number);
      pdfs.insert(r->pdf_path);
      xmls.insert(r->xml_path);
    }
    EXPECT_EQ(numbers.size(), results.size());
    EXPECT_EQ(pdfs.size(), results.size());
    EXPECT_EQ(xmls.size(), results.size());
    // Each issuer's 1..n without gaps.
    for (const auto& [nif, held] : issuer_numbers) {
      EXPECT_EQ(*held.rbegin(), "C" + std::to_string(issuers.size()) + "-" +
                                    storage_detail::pad_number(static_cast<long long>(held.size())))
          << nif;
    }

    const ChainCheckReport report = check_invoice_chains(store->database());
    EXPECT_EQ(report.records, before + kThreads * kEach);
    EXPECT_TRUE(report.valid()) << to_string(report.faults.front().kind) << " at " << report.faults.front().row_id;
    before = report.records;
  }
}

// Run only as the child of the test below: issues batches until it is killed.
TEST(KilledBatchChild, IssuesUntilKilled) {
  const char* folder = std::getenv(kKilledBatchFolder);
  if (folder == nullptr) GTEST_SKIP() << "started by KilledBatch.LeavesChainsThatVerify";
  ScopedAppDataDir app(fs::path(folder) / "app");
  auto store = std::make_shared<StorageService>((fs::path(folder) / "invoices.db").string());
  const auto issuing = issuing_with_delivery(InvoiceStores::of(store), (fs::path(folder) / "out").string(),
                                             std::make_shared<SecureConfig>(), std::make_shared<SharedRenderer>());
  InvoiceIssuing& service = *issuing;
  Json rows = Json::array();
  for (int k = 0; k < 50; ++k) {
    rows.push_back({{"recipient_name", "Cliente"},
                    {"recipient_nif", "12345678Z"},
                    {"items", {{{"description", "Hora"}, {"quantity", 2}, {"unit_price", 40}, {"vat_rate", 21}}}}});
  }
  for (int round = 0;; ++round) {
    InvoiceBatch(service).issue({.rows = read_batch_rows(rows)}, issuing_system(),
                                issuer_of(round % 2 ? "A58818501" : "B12345674"));
  }
}

TEST(KilledBatch, LeavesChainsThatVerify) {
  TempDir dir;
  const std::string db_path = (dir / "invoices.db").string();
  // The child starts from a store that exists, so the kill never meets its creation.
  { StorageService create(db_path); }
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  env_texts.push_back(std::string(kKilledBatchFolder) + "=" + dir.path().string());
  std::vector<char*> env;
  for (auto& text : env_texts) env.push_back(text.data());
  env.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=KilledBatchChild.IssuesUntilKilled";
  char* argv[] = {exe.data(), filter.data(), nullptr};

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve(argv[0], argv, env.data());
    ::_exit(127);
  }
  // Killed once it has issued a good number of records, in the middle of whatever it does.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::int64_t rows = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    try {
      rows = StorageService(db_path).database().connect().execAndGet("SELECT COUNT(*) FROM invoices").getInt64();
    } catch (const std::exception&) {
      continue;  // busy: the child holds the write lock
    }
    if (rows >= 60) break;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
  ASSERT_GE(rows, 60);

  StorageService store(db_path);
  const ChainCheckReport report = check_invoice_chains(store.database());
  EXPECT_GE(report.records, rows);
  EXPECT_TRUE(report.valid()) << to_string(report.faults.front().kind) << " at " << report.faults.front().row_id;
  // Both chains go on from where the kill left them.
  ScopedAppDataDir app;
  const auto issuing =
      issuing_with_delivery(InvoiceStores::of(std::make_shared<StorageService>(db_path)), (dir / "out").string(),
                            std::make_shared<SecureConfig>(), std::make_shared<SharedRenderer>());
  InvoiceIssuing& service = *issuing;
  for (const char* nif : {"B12345674", "A58818501"}) {
    Invoice invoice = issuing_invoice(nif, "", "K");
    EXPECT_TRUE(service.create_numbered_invoice(invoice, issuing_system()).ok());
  }
  EXPECT_TRUE(check_invoice_chains(store.database()).valid());
}
