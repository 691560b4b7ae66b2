// Restore: a real database round trip, refusals that leave the live file untouched, the
// pre-restore copies, stale side files, the event, restores killed half-way, and a restore
// while another process waits for the database.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <thread>

#include "services/backup/backup_fixture.h"
#include "services/storage/database.h"
#include "support/folder_holder.h"
#include "support/folder_listing.h"
#include "support/log_capture.h"
#include "utils/data_folder_lock.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& folder) { return test::names_in_folder(folder); }

// The comment of the gzip member a backup file seals.
std::string sealed_comment(const std::string& file, const std::string& password) {
  std::string_view body =
      std::string_view(file).substr(kBackupHeadSize, file.size() - kBackupHeadSize - kBackupTagSize);
  return decrypt_backup_stream(
      std::string_view(file).substr(0, kBackupHeadSize), std::string_view(file).substr(file.size() - kBackupTagSize),
      [&](char* out, std::size_t room) {
        const std::size_t n = std::min(room, body.size());
        body.copy(out, n);
        body.remove_prefix(n);
        return n;
      },
      password, [](const char*, std::size_t) {}, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

class RestoreTest : public BackupTest {
 protected:
  fs::path data_dir() const { return fs::path(db_path).parent_path(); }
  // A backup of the database as it stands, written by the maker.
  std::string backup_now(const Backups& backups) {
    const BackupResult r = backups.maker->create_backup(false);
    EXPECT_TRUE(r.ok()) << r.message();
    clock.advance(std::chrono::seconds(1));
    return r.ok() ? r->local_path : std::string();
  }
  // The invoices `from`..`to` of add_chain's issuer `nif`, as a restore names them lacking.
  static Json lacking_of_chain(const std::string& nif, int from, int to) {
    Json out = Json::array();
    for (int i = from; i <= to; ++i) {
      std::string hash = nif + std::to_string(100 + i);
      hash.resize(64, 'A');
      out.push_back({{"full_invoice_number", "F-" + std::to_string(100000 + i)},
                     {"issuer_nif", nif},
                     {"hash_value", hash},
                     {"number_taken", false}});
    }
    return out;
  }
  std::vector<std::string> pre_restore_copies() const {
    std::vector<std::string> out;
    for (const auto& n : names_in(data_dir()))
      if (n.find(".pre_restore_") != std::string::npos) out.push_back(n);
    return out;
  }
};

TEST_F(RestoreTest, RoundTripOfARealDatabaseKeepsTheChains) {
  add_chain("B11111111", 4);
  add_chain("B22222222", 3);
  std::vector<Json> events;
  auto h = hooks();
  h.restored = restore_notice([&](const Json& detail) { events.push_back(detail); });
  const auto backups = make_backups(h);
  // The image holds a row count that is not its rows': the restored file counts its own.
  SQLite::Database(db_path, SQLite::OPEN_READWRITE).exec("UPDATE invoice_row_count SET total = 99");
  const std::string backup = backup_now(backups);

  add_chain("B33333333", 2);
  {
    auto db = store->database().connect();
    db.exec("DELETE FROM invoices WHERE issuer_nif = 'B11111111' AND invoice_number = '100002'");
  }
  ASSERT_FALSE(store->invoices().verify_hash_chain("B11111111"));
  const std::string changed = read_file(db_path);

  const RestoreResult r = backups.restore->restore_backup(backup);
  ASSERT_TRUE(r.ok()) << r.message();
  // The two invoices of the issuer added after the backup are named as lost, with the kept
  // file that holds them; no series goes back (the backup holds the highest number).
  const auto copies = pre_restore_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(r->replaced_store_lacks.to_dict(), (Json{{"missing_invoices", 2},
                                                     {"invoices", lacking_of_chain("B33333333", 1, 2)},
                                                     {"kept_in", fs::absolute(data_dir() / copies[0]).string()},
                                                     {"series", Json::array()}}));
  EXPECT_NE(r->replaced_store_lacks.text().find("2 invoices"), std::string::npos);
  EXPECT_EQ(invoice_count(), 7);
  // Every row is listed, the carried seed included.
  EXPECT_EQ(store->invoices().count_listed_invoices(std::nullopt, ""), 8);
  EXPECT_TRUE(store->invoices().verify_hash_chain("B11111111"));
  EXPECT_TRUE(store->invoices().verify_hash_chain("B22222222"));
  // The issuer the backup lacks goes on where the replaced file left it: its chain tail is
  // carried as a seed, and its numbers stay used.
  EXPECT_EQ(r->carried_over.to_dict()["chains"],
            Json::array({{{"issuer_nif", "B33333333"}, {"chain", "invoices"}, {"goes_on_after", "F-100002"}}}));
  EXPECT_EQ(store->invoices().get_last_invoice_hash("B33333333").previous_hash,
            std::string("B33333333102").append(52, 'A'));
  EXPECT_TRUE(store->invoices().verify_hash_chain("B33333333"));
  struct stat st {};
  ASSERT_EQ(::stat(db_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file that was live is kept, dated, beside it; no decrypted file is left.
  EXPECT_EQ(read_file(data_dir() / copies[0]), changed);
  for (const auto& n : names_in(data_dir())) EXPECT_EQ(n.find(".restore-"), std::string::npos) << n;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["backup_file"], fs::path(backup).filename().string());
  EXPECT_EQ(events[0]["pre_restore_copy"], copies[0]);
  // The store keeps working on the restored file, and the kept file (a second name of the
  // old one, no copy) stays as it was, owner-only.
  add_chain("B44444444", 1);
  EXPECT_EQ(invoice_count(), 8);
  EXPECT_EQ(store->invoices().count_listed_invoices(std::nullopt, ""), 9);
  EXPECT_EQ(read_file(data_dir() / copies[0]), changed);
  EXPECT_EQ(fs::status(data_dir() / copies[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  struct stat kept {};
  ASSERT_EQ(::stat((data_dir() / copies[0]).c_str(), &kept), 0);
  ASSERT_EQ(::stat(db_path.c_str(), &st), 0);
  EXPECT_NE(kept.st_ino, st.st_ino);
}

// Restoring an older backup brings back its invoices, but the series and the chain go on
// after the replaced database's last number and record; the answer and the log name the
// invoices and the last numbers the replaced database held, and what was carried over.
TEST_F(RestoreTest, AnOlderBackupNamesWhatTheReplacedDatabaseHeld) {
  add_chain("B11111111", 2);
  const auto backups = make_backups(hooks());
  const std::string backup = backup_now(backups);
  add_chain("B55555555", 5);

  LogCapture log("services.backup_service");
  const RestoreResult r = backups.restore->restore_backup(backup);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(
      r->replaced_store_lacks.to_dict(),
      (Json{
          {"missing_invoices", 5},
          {"invoices", lacking_of_chain("B55555555", 1, 5)},
          {"kept_in", fs::absolute(data_dir() / pre_restore_copies().at(0)).string()},
          {"series",
           Json::array({{{"series", "F"}, {"replaced_last_number", "F-100005"}, {"new_last_number", "F-100002"}}})}}));
  const std::string warning = r->replaced_store_lacks.text();
  EXPECT_NE(warning.find("5 invoices"), std::string::npos) << warning;
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind("warning - ", 0) == 0 && l.find(warning) != std::string::npos;
  })) << "no warning line with the answer's text";
  EXPECT_EQ(invoice_count(), 2);
  EXPECT_EQ(
      r->carried_over.to_dict(),
      (Json{{"series", Json::array({{{"issuer_nif", "B55555555"}, {"series", "F"}, {"goes_on_after", "F-100005"}}})},
            {"chains",
             Json::array({{{"issuer_nif", "B55555555"}, {"chain", "invoices"}, {"goes_on_after", "F-100005"}}})},
            {"production_bindings", Json::array()},
            {"issuers", Json::array({{{"issuer_nif", "B55555555"}, {"name", "Issuer B55555555"}}})}}));
  EXPECT_EQ(store->numbering().get_next_invoice_number(2026, "F1", "F").number, "100006");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(r->carried_over.text()) != std::string::npos;
  })) << "no log line with what was carried over";
}

TEST_F(RestoreTest, RefusalsLeaveTheLiveDatabaseUntouched) {
  add_chain("B11111111", 2);
  const auto backups = make_backups(hooks());
  const std::string good = read_file(backup_now(backups));

  // A database of another program and one without the issuer column.
  auto foreign_image = [&](const std::string& sql) {
    const fs::path p = dir / "foreign.db";
    fs::remove(p);
    {
      SQLite::Database db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.exec(sql);
    }
    return read_file(p);
  };
  // A database of this application with `sql` run on it, in a file of its own.
  auto own_image_with = [&](const std::string& sql) {
    const fs::path p = dir / "own.db";
    fs::remove(p);
    { StorageService other(p.string()); }
    {
      SQLite::Database db(p.string(), SQLite::OPEN_READWRITE);
      db.exec(sql);
      db.exec("PRAGMA journal_mode = DELETE");
    }
    return read_file(p);
  };
  std::string damaged = read_file(db_path);
  damaged.replace(100, 2000, std::string(2000, '\x5A'));

  std::vector<Json> events;
  auto h = hooks();
  h.restored = restore_notice([&](const Json& d) { events.push_back(d); });
  const auto restorer = make_backups(h);
  struct Row {
    const char* what;
    std::string file;
    std::optional<std::string> password;
    const char* error_part;
  };
  const std::vector<Row> rows = {
      {"wrong password", good, std::string("not it"), "authentication failed"},
      {"tampered", good.substr(0, 60) + char(good[60] ^ 1) + good.substr(61), std::nullopt, "authentication failed"},
      {"other version", std::string("\x02\x00\x00\x00", 4) + good.substr(4), std::nullopt,
       "Unsupported backup version: 2"},
      {"empty database", encrypt_backup_bytes("", "account-key"), std::nullopt, "empty database"},
      {"not a database", encrypt_backup_bytes(std::string(8192, 'q'), "account-key"), std::nullopt, "not a database"},
      {"foreign database", encrypt_backup_bytes(foreign_image("CREATE TABLE notes (x)"), "account-key"), std::nullopt,
       "no table invoices"},
      {"no issuer column",
       encrypt_backup_bytes(
           foreign_image("CREATE TABLE invoices (id); CREATE TABLE issuers (nif); CREATE TABLE eventos (id)"),
           "account-key"),
       std::nullopt, "issuer column"},
      {"damaged database", encrypt_backup_bytes(damaged, "account-key"), std::nullopt, ""},
      {"trigger deleting the other invoices",
       encrypt_backup_bytes(own_image_with("CREATE TRIGGER wipe AFTER INSERT ON invoices BEGIN "
                                           "DELETE FROM invoices WHERE id <> NEW.id; END"),
                            "account-key"),
       std::nullopt, "trigger wipe"},
      {"trigger rewriting the previous fingerprint",
       encrypt_backup_bytes(own_image_with("CREATE TRIGGER link AFTER INSERT ON invoices BEGIN "
                                           "UPDATE invoices SET previous_hash = 'X' WHERE id = NEW.id; END"),
                            "account-key"),
       std::nullopt, "trigger link"},
      {"view", encrypt_backup_bytes(own_image_with("CREATE VIEW everything AS SELECT * FROM invoices"), "account-key"),
       std::nullopt, "view everything"},
      {"extra table", encrypt_backup_bytes(own_image_with("CREATE TABLE notes (x)"), "account-key"), std::nullopt,
       "table notes"},
      {"extra column", encrypt_backup_bytes(own_image_with("ALTER TABLE invoices ADD COLUMN note TEXT"), "account-key"),
       std::nullopt, "column note"},
  };
  const std::string live = read_file(db_path);
  // As in the running application, whose start holds the data folder (and its lock file).
  const auto folder = DataFolderLock::take(data_dir());
  const auto before = names_in(data_dir());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(dir / "candidate.nbk", row.file);
    const RestoreResult r = restorer.restore->restore_backup((dir / "candidate.nbk").string(), row.password);
    EXPECT_FALSE(r.ok());
    const std::string error = r.message();
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(row.error_part), std::string::npos) << error;
    EXPECT_EQ(read_file(db_path), live);
    EXPECT_EQ(names_in(data_dir()), before);
  }
  EXPECT_TRUE(events.empty());
  const RestoreResult missing = restorer.restore->restore_backup((dir / "absent.nbk").string());
  EXPECT_FALSE(missing.ok());
}

// A small backup whose content decompresses far past what the restore may write is refused
// once the cap is reached: the live file, the backups and the folder stay as they were, and
// no decrypted piece is left. A wrong password is told as such, never as the size.
TEST_F(RestoreTest, ABackupThatDecompressesPastTheCapIsRefused) {
  add_chain("B11111111", 3);
  auto h = hooks();
  h.restore_max_bytes = 1 << 20;
  const auto backups = make_backups(h);
  const std::string good = backup_now(backups);
  // 64 MiB of zeros: about 64 KiB once compressed.
  const std::string bomb = encrypt_backup_bytes(std::string(std::size_t{64} << 20, '\0'), "account-key");
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);
  write_file(dir / "bomb.nbk", bomb);
  const std::string live = read_file(db_path);
  const auto folder = names_in(data_dir());
  const auto backup_files = names_in(backup_dir);
  struct Row {
    const char* what;
    std::optional<std::string> password;
    const char* error_part;
  };
  const std::vector<Row> rows = {{"right password", std::nullopt, "larger than the 1048576 bytes"},
                                 {"wrong password", std::string("not it"), "authentication failed"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const RestoreResult r = backups.restore->restore_backup((dir / "bomb.nbk").string(), row.password);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.message().find(row.error_part), std::string::npos) << r.message();
    EXPECT_EQ(read_file(db_path), live);
    EXPECT_EQ(names_in(data_dir()), folder);
    EXPECT_EQ(names_in(backup_dir), backup_files);
    EXPECT_TRUE(store->invoices().verify_hash_chain("B11111111"));
  }
  // A real backup under the cap still restores.
  const RestoreResult restored = backups.restore->restore_backup(good);
  EXPECT_TRUE(restored.ok()) << restored.message();
  EXPECT_EQ(invoice_count(), 3);
}

TEST_F(RestoreTest, EarlierPasswordStillRestoresAndCopiesAreNeverOverwritten) {
  add_chain("B11111111", 2);
  *custom = "first password";
  const auto backups = make_backups(hooks());
  const std::string backup = backup_now(backups);
  *custom = "second password";
  EXPECT_FALSE(backups.restore->restore_backup(backup).ok());
  // Two restores within one second (the clock stands still) keep both live files.
  ASSERT_TRUE(backups.restore->restore_backup(backup, std::string("first password")).ok());
  add_chain("B22222222", 1);
  ASSERT_TRUE(backups.restore->restore_backup(backup, std::string("first password")).ok());
  const auto copies = pre_restore_copies();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1], copies[0] + "_1");
  EXPECT_EQ(invoice_count(), 2);
}

TEST_F(RestoreTest, StaleSideFilesOfTheOldFileAreRemoved) {
  add_chain("B11111111", 2);
  const auto backups = make_backups(hooks());
  const std::string backup = backup_now(backups);
  const std::string stale(4096, '\x7F');
  for (const char* suffix : {"-wal", "-shm"}) write_file(db_path + suffix, stale);
  ASSERT_TRUE(backups.restore->restore_backup(backup).ok());
  // The store keeps a log and index of its own beside the restored file once it opens it;
  // none of the old file's bytes may be among them.
  for (const char* suffix : {"-wal", "-shm"}) {
    if (!fs::exists(db_path + suffix)) continue;
    EXPECT_EQ(read_file(db_path + suffix).find(stale), std::string::npos) << suffix;
  }
  EXPECT_TRUE(store->invoices().verify_hash_chain("B11111111"));
}

// A backup is marked sound inside its sealed bytes only when its image passed SQLite's whole
// check, and its restore then checks the pages alone. A store whose index no longer matches
// its rows (each page sound, so only the whole check sees it) is backed up unmarked, and
// its restore checks it whole and refuses it.
TEST_F(RestoreTest, OnlyAnImageThatPassedTheWholeCheckIsMarkedSoundAndADamagedOneIsRefused) {
  add_chain("B11111111", 3);
  const auto backups = make_backups(hooks());
  const std::string good = backup_now(backups);
  EXPECT_EQ(sealed_comment(read_file(good), "account-key"), kCheckedSnapshotComment);
  {
    // Two indexes of one shape on two tables trade their pages: every page stays sound,
    // and the invoices' index holds the events' entries.
    SQLite::Database raw(db_path, SQLite::OPEN_READWRITE);
    const auto root = [&](const char* index) {
      SQLite::Statement q(raw, "SELECT rootpage FROM sqlite_master WHERE name = ?");
      q.bind(1, index);
      EXPECT_TRUE(q.executeStep());
      return q.getColumn(0).getInt();
    };
    const int invoices_index = root("idx_hash_chain");
    const int events_index = root("idx_eventos_chain");
    const int version = raw.execAndGet("PRAGMA schema_version").getInt();
    raw.exec("PRAGMA writable_schema = ON");
    raw.exec("UPDATE sqlite_master SET rootpage = " + std::to_string(events_index) + " WHERE name = 'idx_hash_chain'");
    raw.exec("UPDATE sqlite_master SET rootpage = " + std::to_string(invoices_index) +
             " WHERE name = 'idx_eventos_chain'");
    raw.exec("PRAGMA schema_version = " + std::to_string(version + 1));
  }
  {
    SQLite::Database check(db_path, SQLite::OPEN_READONLY);
    ASSERT_EQ(check.execAndGet("PRAGMA quick_check").getString(), "ok");
    ASSERT_NE(check.execAndGet("PRAGMA integrity_check").getString(), "ok");
  }
  const std::string damaged = backup_now(backups);
  ASSERT_FALSE(damaged.empty());
  EXPECT_EQ(sealed_comment(read_file(damaged), "account-key"), "");
  const std::string live = read_file(db_path);
  const RestoreResult refused = backups.restore->restore_backup(damaged);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("damaged"), std::string::npos) << refused.message();
  EXPECT_EQ(read_file(db_path), live);
  // The sound backup still takes the damaged store's place.
  const RestoreResult restored = backups.restore->restore_backup(good);
  ASSERT_TRUE(restored.ok()) << restored.message();
  SQLite::Database check(db_path, SQLite::OPEN_READONLY);
  EXPECT_EQ(check.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

// A restore killed at each of its steps leaves the old database or the restored one, whole.
TEST_F(RestoreTest, KilledHalfWayLeavesOldOrNewNeverMixed) {
  add_chain("B11111111", 3);
  const auto backups = make_backups(hooks());
  const std::string backup = backup_now(backups);  // three rows
  add_chain("B22222222", 2);                       // five rows live
  struct Row {
    const char* step;
    std::int64_t rows_after;
  };
  const std::vector<Row> rows = {{"decrypted", 5},        {"temp_written", 5},       {"checked", 5}, {"carried", 5},
                                 {"pre_restore_kept", 5}, {"side_files_removed", 5}, {"renamed", 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto h = hooks();
      const std::string step = row.step;
      h.restore_step = [step](std::string_view reached) {
        if (reached == step) ::kill(::getpid(), SIGKILL);
      };
      const Backups doomed = Backups::make(db_path, "account-key", "https://127.0.0.1:9", backup_dir, h);
      (void)doomed.restore->restore_backup(backup);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    {
      SQLite::Database check(db_path, SQLite::OPEN_READONLY);
      EXPECT_EQ(check.execAndGet("PRAGMA integrity_check").getString(), "ok");
    }
    EXPECT_EQ(invoice_count(), row.rows_after);
    if (std::string(row.step) == "checked") {
      // The decrypted file a killed restore leaves is owner-only.
      int leftovers = 0;
      for (const auto& n : names_in(data_dir())) {
        if (n.find(".restore-") == std::string::npos) continue;
        ++leftovers;
        EXPECT_EQ(fs::status(data_dir() / n).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
      }
      EXPECT_EQ(leftovers, 1);
    }
    if (row.rows_after == 3) {
      EXPECT_TRUE(store->invoices().verify_hash_chain("B11111111"));
      // Back to five rows for the next step: another issuer's, since the restored file
      // carries the tail of B22222222's chain, whose records are issued already.
      add_chain("B22222223", 2);
    }
  }
  // The next restore removes what a killed one left beside the database.
  ASSERT_TRUE(backups.restore->restore_backup(backup).ok());
  for (const auto& n : names_in(data_dir())) EXPECT_EQ(n.find(".restore-"), std::string::npos) << n;
}

// Another process waits for the database through a second folder whose invoices.db is a
// symbolic link to the live one. The restore puts the restored file at the name locked: the
// waiting process does not get it while this one holds the folder, the replaced file (kept
// as the pre-restore copy) is let go, and the waiting one gets the restored file after.
TEST_F(RestoreTest, AProcessWaitingForTheDatabaseMeetsTheRestoredFileLocked) {
  add_chain("B11111111", 3);
  const auto backups = make_backups(hooks());
  const std::string backup = backup_now(backups);
  add_chain("B22222222", 2);
  const fs::path other = dir / "other";
  fs::create_directories(other);
  fs::create_symlink(db_path, other / "invoices.db");
  // Forked before this process holds the folder, so that it inherits no hold.
  Holder waiting(
      other, std::chrono::seconds(30),
      [&] {
        while (!fs::exists(dir / "go")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      },
      {}, false);
  auto folder = DataFolderLock::take(data_dir());
  write_file(dir / "go", "");
  EXPECT_FALSE(waiting.took(std::chrono::milliseconds(300)));

  const RestoreResult r = backups.restore->restore_backup(backup);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(pre_restore_copies().size(), 1u);
  EXPECT_FALSE(locked_elsewhere(data_dir() / pre_restore_copies().front())) << "the replaced file is still locked";
  EXPECT_TRUE(locked_elsewhere(db_path));
  EXPECT_FALSE(waiting.took(std::chrono::milliseconds(500))) << "the waiting process got the restored file";

  folder.reset();
  ASSERT_TRUE(waiting.took(std::chrono::seconds(20)));
  EXPECT_TRUE(locked_elsewhere(db_path)) << "the waiting process does not hold the restored file";
}
