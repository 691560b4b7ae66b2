// The backup card and the database-size check through the dispatcher.
#include <algorithm>
#include <filesystem>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "api/methods/backup_methods.h"
#include "bridge_fixture.h"
#include "config/secure_config.h"
#include "services/backup/backup_format.h"
#include "services/backup/backups.h"
#include "services/maintenance/database_manager.h"
#include "services/storage/database_file.h"
#include "services/storage/storage_service.h"
#include "support/small_disk.h"
#include "support/test_support.h"
#include "utils/logging.h"
#include "utils/os_utils.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// Drives the backup and database-size methods the way the page does, by method name with JSON
// arguments, and compares the JSON that comes back. The BackupApi tests run over the bridge that
// BridgePageTest sets up, and also look at the stored settings, the backup files on disk and the
// scripts sent to the page. The BackupMethods tests fill a registry of their own instead, so that
// they can hand in a missing database, a spoiled backup folder or no services at all. One of them
// skips the dispatcher and gives ready-made results to the function that shapes the answer.
class BackupApi : public BridgePageTest {
 protected:
  SecureConfig& config() { return *api_->secure_config(); }
  Json stored() { return config().get("backup_settings"); }
};

TEST_F(BackupApi, SettingsReadDefaultsAndSaveKeepsTheOtherKeys) {
  // Clears whatever is stored, so the answer below consists of defaults alone.
  config().set("backup_settings", nullptr);
  EXPECT_EQ(call("get_backup_settings"), (Json{{"ok", true},
                                               {"enabled", true},
                                               {"idle_minutes", 30},
                                               {"has_custom_password", false},
                                               {"last_backup_at", nullptr},
                                               {"backup_error", nullptr}}));
  // A stored 0 is read back as the default 30, while a stored false for `enabled` is kept as it
  // is.
  config().set("backup_settings", Json{{"enabled", false}, {"idle_minutes", 0}, {"last_backup", "20250101_101010"}});
  const Json read = call("get_backup_settings");
  EXPECT_EQ(read["enabled"], false);
  EXPECT_EQ(read["idle_minutes"], 30);
  EXPECT_EQ(read["last_backup_at"], "20250101_101010");

  struct Row {
    Json idle;  // null: key left out
    // Whether the key is sent at all: a null `idle` goes out as an explicit null when this is true
    // and is left out when it is false.
    bool present;
    int stored_minutes;
  };
  // The number 0, null, an empty string, a missing key, unreadable text and an array all give the
  // default 30. Other values are cut to whole minutes and raised to at least 1, so 12.7 gives 12
  // and -5 gives 1. The string "0" differs from the number 0: it is read as a value and raised to
  // 1.
  const std::vector<Row> rows = {{0, true, 30},
                                 {nullptr, true, 30},
                                 {"", true, 30},
                                 {nullptr, false, 30},
                                 {"0", true, 1},
                                 {-5, true, 1},
                                 {12.7, true, 12},
                                 {"abc", true, 30},
                                 {" 45 ", true, 45},
                                 {true, true, 1},
                                 {Json::array({1}), true, 30}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.idle.dump());
    // The stored 5 is neither the default nor an expected result, so a 30 below comes from the
    // default and not from the old value left in place.
    config().set("backup_settings", Json{{"enabled", false},
                                         {"idle_minutes", 5},
                                         {"upload_to_cloud", false},
                                         {"last_backup", "20250101_101010"},
                                         {"extra", 1}});
    Json settings = Json::object();
    if (row.present) settings["idle_minutes"] = row.idle;
    EXPECT_EQ(call("save_backup_settings", Json::array({settings})), (Json{{"ok", true}}));
    // Saving switches `enabled` on although the page did not send it, and leaves the keys it does
    // not know about as they were.
    EXPECT_EQ(stored(), (Json{{"enabled", true},
                              {"idle_minutes", row.stored_minutes},
                              {"upload_to_cloud", false},
                              {"last_backup", "20250101_101010"},
                              {"extra", 1}}));
  }
  EXPECT_EQ(call("save_backup_settings", Json::array({"not a record"}))["ok"], false);
  // Unreadable text that is already stored makes the read fail, unlike the same text sent to the
  // save, which becomes 30.
  config().set("backup_settings", Json{{"idle_minutes", "abc"}});
  EXPECT_EQ(call("get_backup_settings")["ok"], false);
}

TEST_F(BackupApi, NewPasswordProtectsTheVeryNextBackup) {
  const auto backups = api_->backups();
  ASSERT_TRUE(backups) << "no backup service";
  struct Row {
    Json sent;
    // What the settings must hold afterwards; null means no custom password.
    Json kept;
  };
  // Blank text counts as no password and outer spaces are trimmed. The row with a real password
  // has to stay last, because the checks after the loop rely on it being the one in force.
  for (const auto& row :
       std::vector<Row>{{nullptr, nullptr}, {"   ", nullptr}, {"", nullptr}, {" s3cret ", "s3cret"}}) {
    SCOPED_TRACE(row.sent.dump());
    EXPECT_EQ(call("set_backup_password", Json::array({row.sent})),
              (Json{{"ok", true}, {"has_custom_password", !row.kept.is_null()}}));
    EXPECT_EQ(config().get("backup_custom_password"), row.kept);
  }
  EXPECT_EQ(call("get_backup_settings")["has_custom_password"], true);
  // No restart: the backup made now opens with the new password.
  const BackupResult made = backups.maker->force_backup(false);
  // Stops here on a refusal, since the next line reads the made backup through `made->`.
  ASSERT_TRUE(made.ok()) << made.message();
  const std::string encrypted = read_database_bytes(made->local_path);
  // The bytes are decrypted with the trimmed "s3cret", not with the text that was sent, which had
  // spaces around it.
  EXPECT_FALSE(decrypt_backup_bytes(encrypted, "s3cret").empty());
}

TEST_F(BackupApi, ForcedBackupAnswersTheFileAndClearsTheBusyMark) {
  ASSERT_TRUE(api_->backups()) << "no backup service";
  // Kept on this machine: the upload switch is read at each backup.
  config().set("backup_settings", Json{{"upload_to_cloud", false}});
  const Json answer = call("force_backup");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The expected list is not alphabetical: keys are compared in the order the answer carries them.
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "size_bytes", "uploaded", "filename", "upload_error"}));
  // The answer holds a bare file name, so it is joined to the backup folder before the size on
  // disk is compared with the reported one.
  EXPECT_EQ(
      answer["size_bytes"].get<std::int64_t>(),
      static_cast<std::int64_t>(fs::file_size(fs::path(api_->backups().state->backup_dir()) / answer["filename"])));
  EXPECT_EQ(answer["uploaded"], false);
  EXPECT_EQ(api_->backups().schedule->get_backup_status()["is_busy"], false);
  // The stored settings had no `last_backup` before the call, so the string found here was written
  // by this backup.
  EXPECT_EQ(stored()["last_backup"].is_string(), true);
  const auto scripts = page_->scripts();
  // Other scripts may have been sent as well, so the event is searched for among them all; the
  // quotes make the whole name match.
  EXPECT_TRUE(std::any_of(scripts.begin(), scripts.end(),
                          [](const std::string& s) { return s.find("\"backup:complete\"") != std::string::npos; }));
}

TEST_F(BackupApi, SizeCheckBelowTheLimitAnswersTheSize) {
  const Json answer = call("check_db_size_after_invoice");
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "split_performed", "current_size_mb"}));
  EXPECT_EQ(answer["split_performed"], false);
  EXPECT_GT(answer["current_size_mb"].get<double>(), 0.0);
  // A check that finds nothing to split sends the page no event.
  EXPECT_TRUE(page_->scripts().empty());
}

TEST_F(BackupApi, SizeCheckOverTheLimitSplitsWithItsEventsInOrder) {
  const std::string live = api_->storage()->database().path();
  {
    SQLite::Database db(live, SQLite::OPEN_READWRITE);
    db.exec("CREATE TABLE filler (b BLOB)");
    // The blob takes 52 * 1024 * 1024 = 54,525,952 bytes of real pages in the file, which carries
    // it over the limit.
    db.exec("INSERT INTO filler VALUES (zeroblob(52 * 1024 * 1024))");
  }
  const Json answer = call("check_db_size_after_invoice");
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["split_performed"], true) << answer.dump();
  EXPECT_TRUE(answer.contains("pending_processed"));
  // The split has to bring the live file itself back under the limit, not just report success.
  EXPECT_LT(fs::file_size(live), static_cast<std::uintmax_t>(kDbSizeThresholdBytes));
  const auto scripts = page_->scripts();
  // Exactly two events, start before done. The assertion also guards the indexing below.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("\"db:split:start\""), std::string::npos) << scripts[0];
  EXPECT_NE(scripts[1].find("\"db:split:done\""), std::string::npos) << scripts[1];
  EXPECT_NE(scripts[1].find("\"split_performed\": true"), std::string::npos) << scripts[1];
}

// The backup folder and the data folder shown in the file manager: created first, answered
// with their path, and `ok` as the file manager answered.
TEST_F(BackupApi, FoldersAreCreatedAndShown) {
  auto opener = std::make_shared<RecordingOpener>();
  api_->set_opener(opener);
  const std::string backups = api_->folders().backups().string();
  // Removes the folder so that the first row can pass only if the method creates it again; the
  // later rows find it in place.
  fs::remove_all(backups);
  struct Row {
    const char* method;
    // What the file manager is told to answer, and so what `ok` must be.
    bool opened;
  };
  for (const auto& row : std::vector<Row>{{"open_backup_folder", true},
                                          {"open_backup_folder", false},
                                          {"open_database_folder", true},
                                          {"open_database_folder", false}}) {
    SCOPED_TRACE(std::string(row.method) + (row.opened ? " opened" : " not opened"));
    opener->answer = row.opened;
    // Emptied for each row, so the count at the end of the loop covers this call alone.
    opener->opened.clear();
    const Json answer = call(row.method);
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "path"}));
    EXPECT_EQ(answer["ok"], row.opened);
    const std::string path = answer["path"];
    // Holds for the rows where the file manager refuses too: the folder is made whatever it
    // answers.
    EXPECT_TRUE(fs::is_directory(path));
    if (std::string(row.method) == "open_backup_folder") {
      EXPECT_EQ(path, backups);
    } else {
      // The data folder is taken from the live database's own path, so the two cannot drift apart.
      EXPECT_EQ(fs::path(path), fs::path(api_->storage()->database().path()).parent_path());
    }
    // One request per call, also after a refusal: the opener is not asked again.
    ASSERT_EQ(opener->opened.size(), 1u);
  }
}

// A backup that cannot be made (its database file is gone) answers its own error and
// leaves the service free for the idle-time backups.
TEST(BackupMethods, FailedBackupAnswersItsErrorAndClearsTheBusyMark) {
  set_log_to_stderr(false);
  TempDir dir;
  // No file is created at the database path, so the backup has nothing to read. The service
  // address is on the local machine.
  const Backups backups =
      Backups::make((dir / "gone.db").string(), "account-key", "https://127.0.0.1:9", (dir / "backups").string());
  api::MethodRegistry registry;
  auto settings = std::make_shared<SecureConfig>((dir / "secure_config.json").string(), nullptr);
  const api::BridgeState bridge{DataFolders::moved_to(dir.path())};
  // The services are given by position, so a null has to stand in the place of each one left out.
  api::register_backup_methods(registry,
                               {settings, backups.state, backups.maker, backups.schedule, nullptr, nullptr, bridge});
  const Json answer = api::dispatch(registry, "force_backup", Json::array()).result;
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"ok", "error"}));
  EXPECT_EQ(answer["ok"], false);
  // The error has to name the database file, so the user can tell what is missing.
  EXPECT_NE(answer["error"].get<std::string>().find("gone.db"), std::string::npos) << answer.dump();
  EXPECT_EQ(backups.schedule->get_backup_status()["is_busy"], false);
  // A failed backup leaves nothing behind in the folder, not even a partial file.
  EXPECT_TRUE(fs::is_empty(dir / "backups"));
  set_log_to_stderr(true);
}

// What the page answers for each backup result: the refusal's text and the reason its code
// maps to, or what the made backup holds.
TEST(BackupMethods, ForcedBackupAnswerTakesEachKeyOrItsDefault) {
  struct Row {
    const char* name;
    BackupResult result;
    Json expected;
  };
  // A plain failure answers its text alone, or "backup_failed" when the text is empty, while an
  // unreadable key and a full disk add a `reason` the page can act on. A made backup answers every
  // key: an empty BackupMade gives size 0, an empty name and a null upload error. A failed upload
  // still answers `ok` true, with its text in `upload_error`.
  const Row rows[] = {
      {"failed with its error", {BackupRefusal::failed, "disk full"}, {{"ok", false}, {"error", "disk full"}}},
      {"failed without an error", {BackupRefusal::failed, ""}, {{"ok", false}, {"error", "backup_failed"}}},
      {"key unreadable",
       {BackupRefusal::key_unreadable, kBackupKeyUnreadableText},
       {{"ok", false}, {"error", kBackupKeyUnreadableText}, {"reason", kBackupKeyUnreadable}}},
      {"disk full",
       {BackupRefusal::no_space, "no room"},
       {{"ok", false}, {"error", "no room"}, {"reason", "no_space"}}},
      {"made, every key missing",
       BackupMade{},
       {{"ok", true}, {"size_bytes", 0}, {"uploaded", false}, {"filename", ""}, {"upload_error", nullptr}}},
      {"made and uploaded",
       BackupMade{.local_path = "/x",
                  .filename = "nubelia_backup_20250102_030405.nbk",
                  .size_bytes = 2048,
                  .upload_tried = true,
                  .uploaded = true},
       {{"ok", true},
        {"size_bytes", 2048},
        {"uploaded", true},
        {"filename", "nubelia_backup_20250102_030405.nbk"},
        {"upload_error", nullptr}}},
      {"made, upload failed",
       BackupMade{.filename = "b.nbk", .size_bytes = 10, .upload_tried = true, .upload_error = "timeout"},
       {{"ok", true}, {"size_bytes", 10}, {"uploaded", false}, {"filename", "b.nbk"}, {"upload_error", "timeout"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json answer = api::forced_backup_answer(row.result);
    EXPECT_EQ(answer, row.expected);
    // Checks the order of the keys as well as their values.
    EXPECT_EQ(keys_of(answer), keys_of(row.expected));
  }
}

// A backup folder that cannot be written when the service starts: the service starts all
// the same, each forced backup says what is wrong with the folder (never a bare
// "no_service"), the backup card shows it, and the folder works again once it is writable.
TEST(BackupMethods, AnUnwritableBackupFolderIsToldAtEveryAttemptAndWorksOnceWritable) {
  set_log_to_stderr(false);
  struct Row {
    const char* what;
    std::function<bool(const fs::path& folder)> spoil;  // false: cannot be set up here
    std::function<void(const fs::path& folder)> mend;
    const char* cause;  // in the message
  };
  // Lives outside the rows because spoiling and mending both work on it by reference, and the skip
  // message asks it why it could not be mounted.
  std::unique_ptr<SmallDisk> disk;
  const std::vector<Row> rows = {
      {"a read-only disk",
       [&](const fs::path& folder) {
         disk = std::make_unique<SmallDisk>(folder, 4 << 20);
         if (!disk->mounted()) return false;
         // Switched only after mounting, and switched back by the row's mend step while the disk
         // stays mounted.
         disk->set_read_only(true);
         return true;
       },
       [&](const fs::path&) { disk->set_read_only(false); }, "Read-only file system"},
      {"a file where the folder belongs",
       [](const fs::path& folder) {
         // A plain file under the folder's name keeps the folder from being created until the file
         // is removed.
         write_file(folder, "not a folder");
         return true;
       },
       [](const fs::path& folder) { fs::remove(folder); }, "Not a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path folder = dir / "backups";
    const std::string db_path = (dir / "data" / "invoices.db").string();
    // Opened so that a database exists at this path: the folder must be the only thing wrong, or
    // the backup after mending could not succeed.
    StorageService store(db_path);
    if (!row.spoil(folder)) {
      GTEST_LOG_(INFO) << "skipped: " << disk->why_not();
      // Goes on to the next row instead of leaving the test, so the logging switched off at the
      // top is switched on again at the end.
      continue;
    }
    // Made after the folder is spoiled, because starting the service over a bad folder is part of
    // what is tested.
    const Backups backups = Backups::make(db_path, "account-key", "https://127.0.0.1:9", folder.string());
    auto settings = std::make_shared<SecureConfig>((dir / "secure_config.json").string(), nullptr);
    const api::BridgeState bridge{DataFolders::moved_to(dir.path())};
    api::MethodRegistry registry;
    api::register_backup_methods(registry,
                                 {settings, backups.state, backups.maker, backups.schedule, nullptr, nullptr, bridge});

    // Two attempts, so that an error told only the first time, or replaced by a vaguer one the
    // second time, would show.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Json answer = api::dispatch(registry, "force_backup", Json::array()).result;
      EXPECT_EQ(answer["ok"], false) << answer;
      EXPECT_EQ(answer["reason"], kBackupFolderUnwritable) << answer;
      const std::string error = answer.value("error", "");
      // The text must hold both the folder's path and the system's own cause.
      EXPECT_NE(error.find(folder.string()), std::string::npos) << error;
      EXPECT_NE(error.find(row.cause), std::string::npos) << error;
      // The card and the schedule's status repeat the very text the forced backup answered.
      EXPECT_EQ(api::dispatch(registry, "get_backup_settings", Json::array()).result["backup_error"], error);
      EXPECT_EQ(backups.schedule->get_backup_status()["last_error"], error);
    }
    row.mend(folder);
    // Uses the same services and registry as the failed attempts, so recovery needs no restart.
    const Json made = api::dispatch(registry, "force_backup", Json::array()).result;
    EXPECT_EQ(made["ok"], true) << made;
    // A missing name falls back to "none", which is not a file there, so it fails the check
    // instead of throwing.
    EXPECT_TRUE(fs::is_regular_file(folder / made.value("filename", "none")));
    EXPECT_TRUE(api::dispatch(registry, "get_backup_settings", Json::array()).result["backup_error"].is_null());
    // The disk is mounted inside this round's temporary folder, so it is released before that
    // folder is removed at the end of the round. For the other row the pointer is null and this
    // does nothing.
    disk.reset();
  }
  set_log_to_stderr(true);
}

TEST(BackupMethods, MissingServicesAreRefused) {
  TempDir dir;
  api::MethodRegistry registry;
  const api::BridgeState bridge{DataFolders::moved_to(dir.path())};
  // Settings are given but no service, so the methods are registered and have to refuse when
  // called.
  api::register_backup_methods(
      registry, {std::make_shared<SecureConfig>((dir / "secure_config.json").string(), nullptr), nullptr, nullptr,
                 nullptr, nullptr, nullptr, bridge});
  EXPECT_EQ(api::dispatch(registry, "force_backup", Json::array()).result,
            (Json{{"ok", false}, {"reason", "no_service"}}));
  // The size check has a reason of its own, which tells a missing database manager from a missing
  // backup service.
  EXPECT_EQ(api::dispatch(registry, "check_db_size_after_invoice", Json::array()).result,
            (Json{{"ok", false}, {"reason", "no_manager"}}));
}

}  // namespace
}  // namespace nubelia::test
