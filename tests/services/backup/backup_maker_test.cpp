// Backup creation, names, retention, the custom password and the account key.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "config/secure_config.h"
#include "services/backup/backup_fixture.h"
#include "services/storage/database.h"
#include "support/log_capture.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// Keeps the record's own order, so comparing the result with a list pins the order of the fields
// as well as their names.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> out;
  for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
  return out;
}

// Counts back from now on the file system's clock, so a larger number means an older file.
void set_mtime(const fs::path& p, int seconds_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

}  // namespace

TEST_F(BackupTest, BackupWithoutUploadIsAnOwnerOnlyFileThatRestoresTheDatabase) {
  add_chain("B11111111", 3);
  const auto backups = make_backups(hooks());
  const BackupResult made = backups.maker->create_backup(false);
  // The outcome is dereferenced on the next line, which is valid for a success alone, so a refusal
  // ends the test here and prints its message.
  ASSERT_TRUE(made.ok()) << made.message();
  const Json result = made->to_dict();
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"success", "local_path", "filename", "size_bytes", "timestamp", "uploaded"}));
  // The name and the timestamp field must come from one reading of the clock, or they could differ
  // when a second passes between them.
  EXPECT_EQ(result["filename"], "nubelia_backup_" + result["timestamp"].get<std::string>() + ".nbk");
  const std::string content = read_file(result["local_path"].get<std::string>());
  EXPECT_EQ(result["size_bytes"].get<std::size_t>(), content.size());
  struct stat st {};
  ASSERT_EQ(::stat(result["local_path"].get<std::string>().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No custom password is set in the fixture, so this opens the file with the account key.
  const std::string image = backups.maker->decrypt_backup(content);
  EXPECT_EQ(image.substr(0, 16), std::string("SQLite format 3\0", 16));
  // Marked for a rollback journal, so the restore's checks leave no log beside it.
  EXPECT_EQ(image[18], 1);
  // Bytes 18 and 19 of an SQLite header are the write and read versions: 1 stands for a rollback
  // journal and 2 for a write-ahead log. Both have to be 1, as either one at 2 marks the image for
  // the log.
  EXPECT_EQ(image[19], 1);
  // The plain copy it was sealed from is gone from the data folder, and none went to the
  // backup folder.
  for (const auto& entry : fs::directory_iterator(fs::path(db_path).parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".backup-"), std::string::npos) << entry.path();
  // Any leftover with another extension would show up here, such as a working file that was not
  // renamed or removed.
  for (const auto& entry : fs::directory_iterator(backups.state->backup_dir()))
    EXPECT_EQ(entry.path().extension(), ".nbk") << entry.path();
}

TEST_F(BackupTest, UploadSwitchedOffSendsNothing) {
  // The server address is closed: an attempt would show as an upload error.
  const auto backups = make_backups(hooks());
  // The caller asks for an upload but the settings' switch is off, and the switch wins. The backup
  // itself still succeeds.
  const BackupResult made = backups.maker->create_backup(true);
  ASSERT_TRUE(made.ok());
  const Json result = made->to_dict();
  EXPECT_FALSE(result.contains("upload_error"));
  EXPECT_FALSE(result["uploaded"].get<bool>());

  *uploads = true;
  // The same object now tries to upload, so the switch is read for each backup and not kept from
  // construction.
  const BackupResult sent = backups.maker->create_backup(true);
  ASSERT_TRUE(sent.ok());
  const Json tried = sent->to_dict();
  EXPECT_FALSE(tried["uploaded"].get<bool>());
  // A failed upload does not turn the backup into a refusal. The record stays a success and
  // carries the error, with a null id in place of the server's.
  EXPECT_TRUE(tried["upload_error"].get<std::string>().rfind("Upload failed: ", 0) == 0) << tried.dump();
  EXPECT_TRUE(tried["backup_id"].is_null());
}

TEST_F(BackupTest, BackupsInOneSecondGetDistinctNamesAndNeverOverlap) {
  const auto backups = make_backups(hooks());  // the clock stands still
  // One slot for each thread, all there before the first thread starts, so the vector does not
  // grow while references to its elements are in use and no lock is needed.
  std::vector<std::optional<BackupResult>> made(4);
  std::vector<std::thread> threads;
  for (auto& r : made) threads.emplace_back([&] { r.emplace(backups.maker->create_backup(false)); });
  // The results are read only after every thread has ended.
  for (auto& t : threads) t.join();
  std::vector<Json> results;
  for (const auto& r : made) {
    ASSERT_TRUE(r->ok()) << r->message();
    results.push_back((*r)->to_dict());
  }
  std::set<std::string> names;
  for (const auto& r : results) {
    names.insert(r["filename"].get<std::string>());
    // Equal timestamps show that the names collided for real. Without that, four distinct names
    // would prove nothing.
    EXPECT_EQ(r["timestamp"], results[0]["timestamp"]);
  }
  EXPECT_EQ(names.size(), 4u);
  const std::string stamp = results[0]["timestamp"].get<std::string>();
  EXPECT_TRUE(names.count("nubelia_backup_" + stamp + ".nbk"));
  // Four backups in one second take the plain name, _1, _2 and _3. The last suffix being present,
  // with four distinct names, shows that no number was skipped, whichever thread came first.
  EXPECT_TRUE(names.count("nubelia_backup_" + stamp + "_3.nbk"));
}

TEST_F(BackupTest, RetentionCountsOnlyThisServicesBackups) {
  const auto backups = make_backups(hooks());
  const fs::path b(backup_dir);
  // Three names follow the service's own pattern and three do not, and the latter are older, so a
  // cleanup that went by age or extension alone would remove them first.
  const std::vector<std::pair<std::string, int>> files = {{"nubelia_backup_20250101_000000.nbk", 500},
                                                          {"nubelia_backup_20250102_000000.nbk", 400},
                                                          {"nubelia_backup_20250102_000000_1.nbk", 300},
                                                          {"downloaded_abc.nbk", 900},
                                                          {"notes.nbk", 1000},
                                                          {"notes.NBK", 1000}};
  for (const auto& [name, age] : files) {
    write_file(b / name, "x");
    // The age is set after writing, because writing the file would reset it to now.
    set_mtime(b / name, age);
  }
  // The capture has to be in place before the cleanup, whose lines are checked below.
  LogCapture log("services.backup_service");
  // Keeping one leaves the file aged 300 seconds. The ones aged 400 and 500 go, and the three
  // foreign files do not use up the allowance.
  backups.maker->cleanup_old_local_backups(1);
  EXPECT_TRUE(fs::exists(b / "nubelia_backup_20250102_000000_1.nbk"));
  EXPECT_FALSE(fs::exists(b / "nubelia_backup_20250102_000000.nbk"));
  EXPECT_FALSE(fs::exists(b / "nubelia_backup_20250101_000000.nbk"));
  EXPECT_TRUE(fs::exists(b / "downloaded_abc.nbk"));
  EXPECT_TRUE(fs::exists(b / "notes.nbk"));
  EXPECT_TRUE(fs::exists(b / "notes.NBK"));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info - Removed old backup: nubelia_backup_20250101_000000.nbk"),
            lines.end());

  // The listing shows every .nbk file, newest first.
  const Json listed = backups.maker->list_local_backups();
  // Left are the kept backup, the downloaded file and notes.nbk. notes.NBK still exists but is not
  // listed, since the extension is matched by case.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["filename"], "nubelia_backup_20250102_000000_1.nbk");
  // The ages 300, 900 and 1000 put notes.nbk last, so the position follows the file time, which is
  // all that these foreign names offer.
  EXPECT_EQ(listed[2]["filename"], "notes.nbk");
  EXPECT_EQ(keys_of(listed[0]), (std::vector<std::string>{"filename", "path", "size_bytes", "created_at"}));
}

TEST_F(BackupTest, CallbackOncePerSuccessAndNeverOnFailure) {
  std::vector<Json> seen;
  const auto backups = make_backups(hooks());
  backups.maker->set_on_backup_complete(backup_notice([&](const BackupMade& r) { seen.push_back(r.to_dict()); }));
  const BackupResult ok = backups.maker->create_backup(false);
  // The notice has already been given when create_backup returns, so nothing has to be waited for.
  ASSERT_EQ(seen.size(), 1u);
  // The listener gets the same record as the caller, field for field.
  EXPECT_EQ(seen[0], ok->to_dict());
  EXPECT_FALSE(backups.schedule->get_backup_status()["last_backup"].is_null());

  // The database's folder does not exist, so there is nothing to copy from. The backup folder is
  // the same as above, which leaves the source as the cause of the failure.
  const Backups missing =
      Backups::make((dir / "nowhere" / "invoices.db").string(), "k", "https://127.0.0.1:9", backup_dir, hooks());
  missing.maker->set_on_backup_complete(backup_notice([&](const BackupMade& r) { seen.push_back(r.to_dict()); }));
  const BackupResult failed = missing.maker->create_backup(false);
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(failed.message().empty());
  // Both objects report into the same list, so a count still at 1 means that the failure told
  // nobody.
  EXPECT_EQ(seen.size(), 1u);
  // The status belongs to each set of backups: the first one's success does not show in this one,
  // and a failure leaves last_backup null.
  EXPECT_TRUE(missing.schedule->get_backup_status()["last_backup"].is_null());
}

TEST_F(BackupTest, NewCustomPasswordAppliesToTheNextBackup) {
  const auto backups = make_backups(hooks());
  const BackupResult first = backups.maker->create_backup(false);
  *custom = "new password";
  // One second on, the second backup gets a timestamp of its own and needs no suffix.
  clock.advance(std::chrono::seconds(1));
  const BackupResult second = backups.maker->create_backup(false);
  const std::string a = read_file(first->local_path);
  const std::string b = read_file(second->local_path);
  // Opened with the password text directly and not through the maker, because the maker would now
  // use the new password and refuse the first file.
  EXPECT_NO_THROW(decrypt_backup_bytes(a, "account-key"));
  EXPECT_NO_THROW(decrypt_backup_bytes(b, "new password"));
  // The new password replaces the account key and does not add to it, so the key alone no longer
  // opens the file.
  EXPECT_THROW(decrypt_backup_bytes(b, "account-key"), BackupError);
}

TEST_F(BackupTest, ConstructionNormalisesUrlAndMakesAPrivateFolder) {
  const Backups backups =
      Backups::make(db_path, "k", "https://127.0.0.1:9///", (dir / "new" / "folder").string(), hooks());
  // Every trailing slash goes, not just one, so a path joined on later does not get a double
  // slash.
  EXPECT_EQ(backups.state->server_url(), "https://127.0.0.1:9");
  // The folder is made together with its missing parent, and the mask limits the comparison to the
  // permission bits: all rights for the owner and none for others.
  EXPECT_EQ(fs::status(dir / "new" / "folder").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(BackupAccountKey, MadeOnceKeptAndNeverTheServerCredential) {
  TempDir dir;
  SecureConfig config((dir / "secure_config.json").string(), nullptr);
  // The first call finds no key, makes one and stores it in the configuration. The second call
  // below must return that same key, because a new one would leave the earlier backups closed.
  const auto key = ensure_backup_account_key(config);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(config.get_backup_password(), *key);
  EXPECT_EQ(ensure_backup_account_key(config), key);
  // A second configuration object on the same file can know the key only from disk, so this shows
  // that it was written and not just remembered.
  SecureConfig other((dir / "secure_config.json").string(), nullptr);
  EXPECT_EQ(other.get_backup_password(), *key);
  SecureConfig fresh((dir / "another.json").string(), nullptr);
  // A configuration of its own gets a different key, so the key is neither a constant nor the same
  // for every installation.
  EXPECT_NE(ensure_backup_account_key(fresh), key);

  const std::string credential = backup_server_credential(*key);
  EXPECT_EQ(credential.size(), 64u);
  EXPECT_NE(credential, *key);
  // The credential is worked out from the key and comes out the same each time, so it need not be
  // stored.
  EXPECT_EQ(credential, backup_server_credential(*key));
  const std::string file = encrypt_backup_bytes("secret rows", *key);
  // The server is given the credential and not the key, and this shows that the credential does
  // not open a file sealed under the key.
  EXPECT_THROW(decrypt_backup_bytes(file, credential), BackupError);
}

TEST(DatabaseAccess, ExclusiveLockWaitsForOpenConnections) {
  TempDir dir;
  const std::string path = (dir / "invoices.db").string();
  Database db(path);
  {
    // The connection lives until the end of this block, and the lock must be refused for as long
    // as it is open.
    auto open = db.connect();
    try {
      // The wait is short because the connection cannot close meanwhile on this same thread. The
      // attempt has to give up with busy once the time has passed.
      auto held = Database::lock_exclusive(path, std::chrono::milliseconds(20));
      ADD_FAILURE() << "exclusive lock taken while a connection was open";
    } catch (const StoreError& e) {
      EXPECT_EQ(e.code(), StoreErrorCode::busy);
    }
  }
  // The connection is closed now but the Database object is still alive, so it is open connections
  // that hold the lock back and not the object itself.
  auto held = Database::lock_exclusive(path, std::chrono::milliseconds(20));
  EXPECT_TRUE(held.owns_lock());
}
