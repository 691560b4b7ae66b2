// The page's calls under disk faults, over a real data folder whose backups live beside it:
// a full disk is answered as such by every call that writes (issue, backup, export, import,
// split) and nothing stored is lost; a settings write that did not reach the file answers
// failure and keeps nothing; a damaged settings file is kept aside, and the backup key it
// held is never replaced without a word.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
#include "services/backup/backups.h"
#include "services/documents/recording_renderer.h"
#include "services/maintenance/database_manager.h"
#include "services/storage/database_file.h"
#include "services/verifactu/invoice_chain_check.h"
#include "support/io_faults.h"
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
    api_ =
        std::make_unique<api::AppApi>(pdf_renderer(), nubelia::api::OutsidePeers::loopback(), DataFolders::resolve());
    api_->bind_emitter(std::make_shared<api::EventEmitter>(page_));
  }
  // The first invoice issued and a backup made of it: the backup's file.
  fs::path first_invoice_backed_up() {
    EXPECT_EQ(call("create_invoice", Json::array({form("0001")}))["ok"], true);
    const Json made = call("force_backup");
    EXPECT_EQ(made["ok"], true) << made.dump();
    return backups_dir() / made.value("filename", std::string());
  }
  // A sound copy of the store as it is now, to import.
  void copy_live_to(const fs::path& target) {
    SQLite::Database db(live().string(), SQLite::OPEN_READWRITE);
    db.exec("VACUUM INTO '" + target.string() + "'");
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
  const fs::path earlier = first_invoice_backed_up();
  // A sound database of ours off the small disk, to import.
  TempDir outside;
  const fs::path other = outside / "other.db";
  copy_live_to(other);
  {
    // The log is folded into the file, so that the next write needs new room.
    SQLite::Database db(live().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const fs::path exports = fs::path(api_->folders().data("exports")) / "full";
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
  const RestoreResult restored = api_->backups().restore->restore_backup(earlier.string());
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
    const RestoreResult restored = api_->backups().restore->restore_backup(earlier.string(), key);
    ASSERT_TRUE(restored.ok()) << restored.message();
    expect_invoices_intact(1);
  }
}

// After its rename a restore, an import and a split have replaced the store: a folder whose
// sync then fails (EIO) is told beside the answer, with what the replaced store held that
// the new one lacks, and is never answered as a failure that changed nothing. The next
// issue goes on from the store that is there.
TEST_F(DataFolderApi, AReplacementWhoseFolderSyncFailsAnswersWhatHappened) {
  const fs::path backup = first_invoice_backed_up();
  TempDir outside;
  const fs::path other = outside / "other.db";
  copy_live_to(other);
  // As the kernel names them (the record of the faults has the descriptors' own paths).
  const fs::path data_folder = fs::canonical(live().parent_path());
  const fs::path live_file = data_folder / live().filename();

  struct Row {
    const char* what;
    std::function<Json()> run;
    bool states_loss;  // the replaced store held invoices the new one lacks
  };
  const std::vector<Row> rows = {
      {"restore",
       [&] {
         const RestoreResult restored = api_->backups().restore->restore_backup(backup.string());
         if (!restored) return Json{{"ok", false}, {"error", restored.message()}};
         Json answer{{"ok", true}, {"replaced_store_lacks", restored->replaced_store_lacks.to_dict()}};
         if (restored->durability_doubt) answer["warning"] = *restored->durability_doubt;
         return answer;
       },
       true},
      {"import", [&] { return call("import_database", Json::array({other.string()})); }, true},
      {"split",
       [&] {
         Json answer = api_->database_manager()->check_and_split_if_needed({}, true);
         answer["ok"] = answer.value("split_performed", false);
         return answer;
       },
       false},
  };
  int next = 2;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Two more invoices than the backup and the copy hold.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(call("create_invoice", Json::array({form("000" + std::to_string(next++))}))["ok"], true);
    }
    Json answer;
    {
      IoFaults faults;
      std::atomic<bool> renamed{false};
      // Every rename goes through; the one onto the live file arms the folder's sync to fail.
      faults.fail_rename([&](const std::string& to) {
        std::error_code ec;
        const fs::path target(to);
        if (target.filename() == live_file.filename() && fs::canonical(target.parent_path(), ec) == data_folder) {
          renamed = true;
        }
        return false;
      });
      faults.fail_sync([&](const std::string& path) { return renamed && path == data_folder.string(); });
      answer = row.run();
      EXPECT_TRUE(renamed);
      EXPECT_GT(faults.failures(), 0);
    }
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    const std::string warning = answer.value("warning", std::string());
    EXPECT_NE(warning.find("The database was replaced, but its folder could not be synced (Syncing " +
                           data_folder.string() + ": Input/output error)"),
              std::string::npos)
        << answer.dump();
    if (row.states_loss) {
      EXPECT_FALSE(answer["replaced_store_lacks"]["missing_invoices"].empty()) << answer.dump();
    }
    // The store in place is whole and takes the next issue.
    const std::int64_t count = store().database().connect().execAndGet("SELECT count(*) FROM invoices").getInt64();
    expect_invoices_intact(count);
    ASSERT_EQ(call("create_invoice", Json::array({form("000" + std::to_string(next++))}))["ok"], true);
    expect_invoices_intact(count + 1);
  }
}

// Every file an export writes reaches the disk before the answer is ok: a sync that fails
// (EIO) in the export folder is answered as a failure and leaves no file there; without one
// the file and its folder are synced.
TEST_F(DataFolderApi, ExportsAreSyncedBeforeTheyAnswerOk) {
  ASSERT_EQ(call("create_invoice", Json::array({form("0001")}))["ok"], true);
  fs::create_directories(fs::path(api_->folders().data("exports")) / "synced");
  const fs::path exports = fs::canonical(fs::path(api_->folders().data("exports")) / "synced");
  struct Row {
    const char* what;
    std::function<Json()> run;
  };
  const std::vector<Row> rows = {
      {"database export", [&] { return call("export_database", Json::array({exports.string()})); }},
      {"register book",
       [&] {
         return call("export_register_csv", Json::array({2025, "B12345674", (exports / "libro.csv").string()}));
       }},
      {"register book PDF",
       [&] {
         return call("generate_register_pdf", Json::array({2025, "B12345674", (exports / "libro.pdf").string()}));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    {
      IoFaults faults;
      faults.fail_sync(in_folder(exports.string()));
      const Json answer = row.run();
      EXPECT_EQ(answer["ok"], false) << answer.dump();
      EXPECT_GT(faults.failures(), 0);
    }
    EXPECT_TRUE(fs::is_empty(exports)) << "no file is left that the answer did not give";
    IoFaults faults;
    const Json answer = row.run();
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    const std::vector<IoEvent> events = faults.events();
    const auto synced = [&](const std::function<bool(const std::string&)>& which) {
      return std::any_of(events.begin(), events.end(),
                         [&](const IoEvent& e) { return e.kind == IoEvent::sync && which(e.path); });
    };
    EXPECT_TRUE(synced([&](const std::string& p) { return fs::path(p).parent_path() == exports; }));
    EXPECT_TRUE(synced([&](const std::string& p) { return p == exports.string(); }));
    for (const auto& entry : fs::directory_iterator(exports)) fs::remove(entry.path());
  }
}

}  // namespace
}  // namespace nubelia::test
