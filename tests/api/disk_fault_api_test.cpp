// The page's calls under disk faults, over a real data folder whose backups live beside it:
// a full disk is answered as such by every call that writes (issue, backup, export, import,
// split) and nothing stored is lost; a settings write that did not reach the file answers
// failure and keeps nothing; a damaged settings file is kept aside, and the backup key it
// held is never replaced without a word.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/bridge_fixture.h"
#include "api/invoice_form_payload.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "config/settings_keys.h"
#include "services/backup/backup_format.h"
#include "services/backup/backup_service.h"
#include "services/documents/recording_renderer.h"
#include "services/maintenance/database_manager.h"
#include "services/storage/database_file.h"
#include "services/verifactu/invoice_chain_check.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/test_support.h"
#include "utils/disk_space.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

Json form(const std::string& number) { return invoice_form("A", number); }

// The backups go to the data folder's "backups" (NUBELIA_DATA_DIR), kept on this machine.
class DataFolderApi : public BridgePageTest {
 protected:
  void SetUp() override {
    const char* env = std::getenv("NUBELIA_DATA_DIR");
    previous_env_ = env ? std::optional<std::string>(env) : std::nullopt;
    ::setenv("NUBELIA_DATA_DIR", data_.folder().c_str(), 1);
    env_set_ = true;
    BridgePageTest::SetUp();
    ASSERT_TRUE(config().set("backup_settings", Json{{"upload_to_cloud", false}}));
  }
  void TearDown() override {
    BridgePageTest::TearDown();
    if (!env_set_) return;
    if (previous_env_) {
      ::setenv("NUBELIA_DATA_DIR", previous_env_->c_str(), 1);
    } else {
      ::unsetenv("NUBELIA_DATA_DIR");
    }
  }

  SecureConfig& config() { return *api_->secure_config(); }
  fs::path live() { return store().database().path(); }
  fs::path backups_dir() const { return data_.folder() / "backups"; }
  // A new process on the same folders: a new settings store read from the file.
  void restart() {
    api_.reset();
    api_ = std::make_unique<api::AppApi>(pdf_renderer(), nubelia::api::OutsidePeers::loopback());
    api_->bind_emitter(std::make_shared<api::EventEmitter>(page_));
  }
  // Nothing issued is lost: the rows are there and every chain verifies, fingerprints
  // recomputed.
  void expect_invoices_intact(std::int64_t count) {
    EXPECT_EQ(store().database().connect().execAndGet("SELECT count(*) FROM invoices").getInt64(), count);
    const ChainCheckReport report = check_invoice_chains(store().database());
    EXPECT_EQ(report.records, count);
    EXPECT_TRUE(report.valid());
    SQLite::Database db(live().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  }

  std::shared_ptr<RecordingRenderer> renderer_ = std::make_shared<RecordingRenderer>();
  std::shared_ptr<PdfRenderer> pdf_renderer() const override { return renderer_; }

 private:
  std::optional<std::string> previous_env_;
  bool env_set_ = false;
};

// The same data folder on a small disk of its own, which can fill up or turn read-only.
class DiskFaultApi : public DataFolderApi {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<SmallDisk>(data_.folder(), 64 << 20);
    if (!disk_->mounted()) GTEST_SKIP() << disk_->why_not();
    DataFolderApi::SetUp();
  }
  void TearDown() override {
    DataFolderApi::TearDown();
    disk_.reset();
  }
  std::unique_ptr<SmallDisk> disk_;
};

TEST_F(DiskFaultApi, FullDiskIsAnsweredAsSuchByEveryWriteAndLosesNothing) {
  ASSERT_EQ(call("create_invoice", Json::array({form("0001")}))["ok"], true);
  const Json made = call("force_backup");
  ASSERT_EQ(made["ok"], true) << made.dump();
  const fs::path earlier = backups_dir() / made["filename"].get<std::string>();
  // A sound database of ours off the small disk, to import.
  TempDir outside;
  const fs::path other = outside / "other.db";
  {
    SQLite::Database db(live().string(), SQLite::OPEN_READWRITE);
    db.exec("VACUUM INTO '" + other.string() + "'");
    // The log is folded into the file, so that the next write needs new room.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const fs::path exports = fs::path(get_data_subdir("exports")) / "full";
  fs::create_directories(exports);
  const fs::path data_folder = live().parent_path();
  const fs::path archives = fs::absolute(api_->database_manager()->archive_dir());

  disk_->fill();
  struct Row {
    const char* what;
    std::function<Json()> run;
    fs::path folder;  // the one the answer names
  };
  const std::vector<Row> rows = {
      {"issue", [&] { return call("create_invoice", Json::array({form("0002")})); }, data_folder},
      {"backup", [&] { return call("force_backup"); }, backups_dir()},
      {"export", [&] { return call("export_database", Json::array({exports.string()})); }, exports},
      {"import", [&] { return call("import_database", Json::array({other.string()})); }, data_folder},
      {"split",
       [&] {
         Json answer = api_->database_manager()->check_and_split_if_needed({}, true);
         answer["ok"] = answer.value("split_performed", true);
         return answer;
       },
       archives},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Json answer = row.run();
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_EQ(answer.value("reason", Json()), kNoSpace) << answer.dump();
    EXPECT_NE(answer.value("error", std::string()).find(no_space_message(row.folder)), std::string::npos)
        << answer.dump();
  }
  disk_->drain();

  expect_invoices_intact(1);
  // The backup made before still restores, and gives the same invoices back.
  const RestoreResult restored = api_->backups()->restore_backup(earlier.string());
  ASSERT_TRUE(restored.ok()) << restored.message();
  expect_invoices_intact(1);
  // With room again, the same calls go through.
  EXPECT_EQ(call("create_invoice", Json::array({form("0002")}))["ok"], true);
  EXPECT_EQ(call("force_backup")["ok"], true);
  expect_invoices_intact(2);
}

// A settings write that did not reach the file answers failure, and the application goes
// on with what the file holds; a change that lasts until the application closes (the
// theme) answers success with a warning.
TEST_F(DiskFaultApi, SettingsWritesThatDoNotReachTheFileAnswerFailure) {
  ASSERT_TRUE(config().set("verifactu_mode", "local_compliance"));
  const fs::path settings_file = data_.settings_file();
  struct Write {
    const char* method;
    Json args;
    std::string key;
    const char* reason;  // null: the answer's own error instead
  };
  const std::vector<Write> writes = {
      {"save_backup_settings", Json::array({{{"enabled", false}, {"idle_minutes", 5}}}), "backup_settings",
       "settings_not_saved"},
      {"set_backup_password", Json::array({"n3w-secret"}), "backup_custom_password", "settings_not_saved"},
      {"save_smtp_config", Json::array({{{"host", "smtp.example.com"}, {"user", "ana"}, {"password", "pw"}}}), "smtp",
       "settings_not_saved"},
      {"set_alert_setting", Json::array({"quarter_end", false}), settings::quarterly_alert_key("quarter_end"),
       "settings_not_saved"},
      {"set_visual_signature", Json::array({true}), "pdf_visual_signature", "settings_not_saved"},
      // The path names a readable regular file, as the save asks, on a disk apart from the full one.
      {"save_certificate_config", Json::array({fixture("shell/quit_page.html").string(), "pw"}), "certificate_path",
       "settings_not_saved"},
      {"set_verifactu_mode", Json::array({"preproduction"}), "verifactu_mode", nullptr},
  };
  struct Fault {
    const char* what;
    std::function<void()> make;
    std::function<void()> mend;
  };
  const std::vector<Fault> faults = {
      {"full disk", [&] { disk_->fill(); }, [&] { disk_->drain(); }},
      {"read-only disk", [&] { disk_->set_read_only(true); }, [&] { disk_->set_read_only(false); }},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.what);
    const std::string file_before = read_file(settings_file);
    std::vector<Json> before;
    for (const auto& write : writes) before.push_back(config().get(write.key));
    fault.make();
    for (std::size_t i = 0; i < writes.size(); ++i) {
      SCOPED_TRACE(writes[i].method);
      const Json answer = call(writes[i].method, writes[i].args);
      EXPECT_EQ(answer["ok"], false) << answer.dump();
      if (writes[i].reason) {
        EXPECT_EQ(answer.value("reason", Json()), writes[i].reason) << answer.dump();
        EXPECT_NE(answer.value("error", std::string()), "");
      } else {
        EXPECT_EQ(answer, (Json{{"ok", false}, {"error", "mode_write_failed"}}));
      }
      EXPECT_EQ(config().get(writes[i].key), before[i]) << "kept only in memory";
    }
    const Json theme = call("set_theme", Json::array({"light"}));
    EXPECT_EQ(theme["ok"], true);
    EXPECT_NE(theme.value("warning", std::string()).find("Not saved"), std::string::npos) << theme.dump();
    fault.mend();
    EXPECT_EQ(read_file(settings_file), file_before);
    SecureConfig reread("secure_config.json", nullptr);
    for (std::size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(reread.get(writes[i].key), before[i]) << writes[i].key;
  }
  // With room again every write answers ok and reaches the file.
  for (const auto& write : writes) {
    if (!write.reason) continue;
    EXPECT_EQ(call(write.method, write.args)["ok"], true) << write.method;
  }
  SecureConfig reread("secure_config.json", nullptr);
  EXPECT_EQ(reread.get("backup_custom_password"), "n3w-secret");
  EXPECT_EQ(reread.get("pdf_visual_signature"), true);
}

// A settings file cut short is kept aside and named at the start. The backup key is never
// replaced without a word: a key the cut left whole is taken back and backups go on under
// it; a key the cut destroyed stops backups with a clear reason (at this start and the
// next) until the user sets a password, and the earlier backup still opens with its key.
TEST_F(DataFolderApi, DamagedSettingsFileNeverReplacesTheBackupKeySilently) {
  ASSERT_EQ(call("create_invoice", Json::array({form("0001")}))["ok"], true);
  const Json made = call("force_backup");
  ASSERT_EQ(made["ok"], true) << made.dump();
  const fs::path earlier = backups_dir() / made["filename"].get<std::string>();
  const std::string key = config().get_backup_password();
  ASSERT_FALSE(key.empty());
  api_.reset();
  const std::string whole = read_file(data_.settings_file());
  const auto field = whole.find("\"backup_password\"");
  ASSERT_NE(field, std::string::npos);
  const auto closing = whole.find('"', whole.find(':', field) + 3);
  ASSERT_EQ(whole.substr(closing - key.size(), key.size()), key);

  struct Row {
    const char* what;
    std::size_t cut;
    bool key_whole;
  };
  for (const auto& row :
       std::vector<Row>{{"cut after the key", closing + 1, true}, {"cut inside the key", closing - 10, false}}) {
    SCOPED_TRACE(row.what);
    const std::string cut = whole.substr(0, row.cut);
    write_file(data_.settings_file(), cut);
    {
      LogCapture log("config.secure_config");
      restart();
      const auto lines = log.lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.find("kept aside as") != std::string::npos; }));
    }
    const Json info = call("get_app_info");
    ASSERT_TRUE(info.contains("settings_file_problem")) << info.dump();
    EXPECT_EQ(read_file(info["settings_file_problem"]["kept_as"].get<std::string>()), cut);

    if (row.key_whole) {
      EXPECT_EQ(config().get_backup_password(), key);
      const Json next = call("force_backup");
      ASSERT_EQ(next["ok"], true) << next.dump();
      const fs::path later = backups_dir() / next["filename"].get<std::string>();
      EXPECT_FALSE(decrypt_backup_bytes(read_database_bytes(later.string()), key).empty());
      api_.reset();
      continue;
    }
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "first start" : "next start");
      if (start == 1) restart();
      EXPECT_EQ(call("force_backup"),
                (Json{{"ok", false}, {"error", kBackupKeyUnreadableText}, {"reason", kBackupKeyUnreadable}}));
      EXPECT_EQ(config().get_backup_password(), "") << "no new key in the old one's place";
    }
    EXPECT_FALSE(decrypt_backup_bytes(read_database_bytes(earlier.string()), key).empty());

    ASSERT_EQ(call("set_backup_password", Json::array({"n3w-secret"}))["ok"], true);
    const Json next = call("force_backup");
    ASSERT_EQ(next["ok"], true) << next.dump();
    const fs::path later = backups_dir() / next["filename"].get<std::string>();
    EXPECT_FALSE(decrypt_backup_bytes(read_database_bytes(later.string()), "n3w-secret").empty());
    const std::string fresh_key = config().get_backup_password();
    EXPECT_FALSE(fresh_key.empty()) << "the user's step gives the uploads a key again";
    EXPECT_NE(fresh_key, key);

    // The earlier backup restores with the key it was made with.
    const RestoreResult restored = api_->backups()->restore_backup(earlier.string(), key);
    ASSERT_TRUE(restored.ok()) << restored.message();
    expect_invoices_intact(1);
  }
}

}  // namespace
}  // namespace nubelia::test
