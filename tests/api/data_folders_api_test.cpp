// Two bridge objects in one process, each given its own data folders: what one writes, shows
// or opens stays in its own folders, whatever the other does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/api_test_support.h"
#include "api/app_api.h"
#include "config/data_folders.h"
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

}  // namespace
}  // namespace nubelia::test
