// Two bridge objects in one process, each given its own data folders: what one writes, shows
// or opens stays in its own folders, whatever the other does.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "api/api_test_support.h"
#include "api/app_api.h"
#include "config/data_folders.h"
#include "services/signing/certificate_service.h"
#include "services/storage/data_set_locks.h"
#include "services/storage/storage_service.h"
#include "support/test_support.h"
#include "utils/json.h"
#include "utils/logging.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

class TwoDataSets : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_to_stderr(false);
    for (int i = 0; i < 2; ++i) {
      bridges_[i] =
          std::make_unique<api::AppApi>(nullptr, api::OutsidePeers::loopback(), DataFolders::moved_to(dirs_[i].path()));
      openers_[i] = std::make_shared<RecordingOpener>();
      bridges_[i]->set_opener(openers_[i]);
    }
  }
  void TearDown() override {
    for (auto& bridge : bridges_) bridge.reset();
    set_log_to_stderr(true);
  }
  Json call(int i, const std::string& method, const Json& args = Json::array()) {
    const auto out = bridges_[i]->call(method, args);
    EXPECT_TRUE(out.resolved) << method << ": " << out.error;
    return out.result;
  }
  fs::path data(int i) const { return dirs_[i] / "data"; }

  TempDir dirs_[2];
  std::unique_ptr<api::AppApi> bridges_[2];
  std::shared_ptr<RecordingOpener> openers_[2];
};

TEST_F(TwoDataSets, EachBridgeKeepsToItsOwnFolders) {
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bridges_[i]->storage()->database().path(), (data(i) / "invoices.db").string());
  }

  // A template saved through the first is the first's alone.
  EXPECT_EQ(call(0, "save_invoice_template", Json::array({"Mensual", Json::object()}))["ok"], true);
  EXPECT_TRUE(fs::exists(data(0) / "invoice_templates.json"));
  EXPECT_FALSE(fs::exists(data(1) / "invoice_templates.json"));
  EXPECT_EQ(call(0, "list_invoice_templates")["items"].size(), 1u);
  EXPECT_EQ(call(1, "list_invoice_templates")["items"], Json::array());

  // Each opens its own folders, and a setting saved through one is not the other's.
  struct Row {
    const char* method;
    fs::path (*folder)(const fs::path& data, const fs::path& app);
  };
  const Row rows[] = {
      {"open_reports_folder", [](const fs::path& d, const fs::path&) { return d / "reports"; }},
      {"open_budgets_folder", [](const fs::path& d, const fs::path&) { return d / "budgets"; }},
      {"open_contracts_folder", [](const fs::path& d, const fs::path&) { return d / "contracts"; }},
      {"open_invoices_folder", [](const fs::path& d, const fs::path&) { return d; }},
      {"open_database_folder", [](const fs::path& d, const fs::path&) { return d; }},
      {"open_backup_folder", [](const fs::path&, const fs::path& app) { return app / "backups"; }},
  };
  for (const Row& row : rows) {
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(std::string(row.method) + " of " + std::to_string(i));
      const Json answer = call(i, row.method);
      EXPECT_EQ(fs::path(answer.value("path", "")), row.folder(data(i), dirs_[i].path())) << answer;
      ASSERT_FALSE(openers_[i]->opened.empty());
      EXPECT_EQ(fs::path(openers_[i]->opened.back()), row.folder(data(i), dirs_[i].path()));
    }
  }
  EXPECT_EQ(call(0, "set_language", Json::array({"en"}))["ok"], true);
  EXPECT_EQ(bridges_[0]->secure_config()->get("language", "es"), "en");
  EXPECT_EQ(bridges_[1]->secure_config()->get("language", "es"), "es");
}

// The locks and held names guard one data set's records: a bridge on another folder never
// waits for them, and a second bridge on the same folder (however its path is spelt) or on
// another name of its database file must.
// The decrypted certificate is kept per data set the same way.
TEST_F(TwoDataSets, EachDataSetHasItsOwnLocksThatEveryBridgeOnItShares) {
  const auto same_folder =
      std::make_unique<api::AppApi>(nullptr, api::OutsidePeers::loopback(), DataFolders::moved_to(dirs_[0] / "."));
  // Another folder whose database file is the first one's under a second name.
  TempDir linked;
  fs::create_directories(linked / "data");
  fs::create_hard_link(data(0) / "invoices.db", linked / "data" / "invoices.db");
  const auto same_file =
      std::make_unique<api::AppApi>(nullptr, api::OutsidePeers::loopback(), DataFolders::moved_to(linked.path()));
  struct Pair {
    const char* what;
    std::shared_ptr<StorageService> holder, other;
    bool shared;
  };
  const Pair pairs[] = {
      {"two data sets", bridges_[0]->storage(), bridges_[1]->storage(), false},
      {"two bridges on one data set", bridges_[0]->storage(), same_folder->storage(), true},
      {"two bridges on two names of one file", bridges_[0]->storage(), same_file->storage(), true},
  };
  struct Lock {
    const char* name;
    std::mutex DataSetLocks::*member;
  };
  const Lock locks[] = {
      {"rectification", &DataSetLocks::rectification},
      {"recurring generation", &DataSetLocks::recurring_generation},
      {"mode change", &DataSetLocks::mode_change},
  };
  for (const Pair& pair : pairs) {
    const auto held = share_data_set_locks(pair.holder);
    const auto other = share_data_set_locks(pair.other);
    for (const Lock& lock : locks) {
      SCOPED_TRACE(std::string(pair.what) + ": " + lock.name);
      std::lock_guard holding((*held).*lock.member);
      // Asked from another thread: the holder's own thread may not try a lock it holds.
      const bool free = std::async(std::launch::async, [&] {
                          std::unique_lock<std::mutex> trying((*other).*lock.member, std::try_to_lock);
                          return trying.owns_lock();
                        }).get();
      EXPECT_EQ(free, !pair.shared);
    }
    SCOPED_TRACE(std::string(pair.what) + ": invoice file stems");
    ASSERT_TRUE(held->invoice_file_stems.hold("F2026-1"));
    EXPECT_EQ(other->invoice_file_stems.held().contains("F2026-1"), pair.shared);
    EXPECT_EQ(other->invoice_file_stems.hold("F2026-1"), !pair.shared);
    held->invoice_file_stems.release("F2026-1");
    if (!pair.shared) other->invoice_file_stems.release("F2026-1");
    SCOPED_TRACE(std::string(pair.what) + ": decrypted certificate");
    EXPECT_EQ(DecryptedCertificateSlot::of_data_set(pair.holder->database().path()) ==
                  DecryptedCertificateSlot::of_data_set(pair.other->database().path()),
              pair.shared);
  }
}

}  // namespace
}  // namespace nubelia::test
