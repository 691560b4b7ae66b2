// Restore: the backup's database takes the live file's place in one rename, under the
// store's exclusive lock, after it has been checked; the old file stays as a dated copy.
#include "services/backup/backup_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "services/backup/backup_internal.h"
#include "services/storage/database.h"
#include "utils/logging.h"

namespace nubelia {
namespace fs = std::filesystem;
using backup_detail::logger;

namespace {

// Name prefix of the decrypted file beside the database; leftovers of a crash are removed.
constexpr const char* kRestoreTempMark = ".restore-";

// Tables and the column without which a file is not this application's database.
const char* const kRequiredTables[] = {"invoices", "issuers", "eventos"};
constexpr const char* kIssuerColumn = "issuer_nif";

[[noreturn]] void fail_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void write_all(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("Writing " + path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) fail_errno("Opening " + folder.string());
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) fail_errno("Syncing " + folder.string());
}

// The decrypted database, owner-only, beside the live file; removed when the restore ends
// unless it has taken the live file's place.
class TempDatabase {
 public:
  TempDatabase(const fs::path& db_path, const std::string& content) {
    std::string pattern =
        (db_path.parent_path() / ("." + db_path.filename().string() + kRestoreTempMark + "XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());  // mode 0600
    if (fd < 0) fail_errno("Creating a temporary file beside " + db_path.string());
    path_ = pattern;
    try {
      write_all(fd, content.data(), content.size(), path_);
      if (::fsync(fd) != 0) fail_errno("Syncing " + path_);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) fail_errno("Closing " + path_);
    created_ = path_;
  }
  ~TempDatabase() {
    // A copy of a file in write-ahead-log mode gets its side files when it is checked;
    // they hold nothing and go whether or not the copy was put in place.
    for (const char* suffix : {"-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(created_ + suffix, ec);
    }
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
    if (ec) logger()->warn("Removing the restore's temporary file failed: {}", ec.message());
  }
  const std::string& path() const { return path_; }
  void taken() { path_.clear(); }

 private:
  std::string path_;
  std::string created_;  // the path the copy was written to, kept once it is taken
};

// Refuses a file that is damaged or is not this application's database.
void check_database(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  SQLite::Statement check(db, "PRAGMA integrity_check");
  std::string problems;
  while (check.executeStep()) {
    const std::string line = check.getColumn(0).getString();
    if (line != "ok") problems += (problems.empty() ? "" : "; ") + line;
  }
  if (!problems.empty()) throw std::runtime_error("The backup's database is damaged: " + problems);
  for (const char* table : kRequiredTables) {
    if (!db.tableExists(table)) {
      throw std::runtime_error(std::string("The backup does not hold a Nubelia database (no table ") + table + ")");
    }
  }
  SQLite::Statement columns(db, "SELECT 1 FROM pragma_table_info('invoices') WHERE name = ?");
  columns.bind(1, kIssuerColumn);
  if (!columns.executeStep()) {
    throw std::runtime_error("The backup does not hold a Nubelia database (invoices has no issuer column)");
  }
}

// Rolls back a hot journal and empties a write-ahead log into the file, so that what the
// live file holds is complete before it is copied and its side files go.
void settle_live_file(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  db.execAndGet("SELECT count(*) FROM sqlite_master");
  if (db.execAndGet("PRAGMA journal_mode").getString() == "wal") db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// "<db>.pre_restore_<YYYYmmdd_HHMMSS>", with a counter when that name exists: never
// overwritten. Owner-only, synced.
std::string keep_pre_restore_copy(const fs::path& db_path, const std::string& stamp) {
  const std::string base = db_path.string() + ".pre_restore_" + stamp;
  std::string target = base;
  int fd = -1;
  for (int n = 1;; ++n) {
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) fail_errno("Creating " + target);
    target = base + "_" + std::to_string(n);
  }
  try {
    const std::string content = backup_detail::read_whole_file(db_path.string());
    write_all(fd, content.data(), content.size(), target);
    if (::fsync(fd) != 0) fail_errno("Syncing " + target);
  } catch (...) {
    ::close(fd);
    std::error_code ec;
    fs::remove(target, ec);
    throw;
  }
  if (::close(fd) != 0) fail_errno("Closing " + target);
  return target;
}

void remove_side_files(const fs::path& db_path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path side = db_path.string() + suffix;
    std::error_code ec;
    if (fs::remove(side, ec)) logger()->info("Removed stale {}", side.filename().string());
    if (ec) throw std::system_error(ec, "Removing " + side.string());
  }
}

// Decrypted files a crashed restore left beside the database.
void remove_leftover_temps(const fs::path& db_path) {
  const std::string mark = "." + db_path.filename().string() + kRestoreTempMark;
  std::error_code ec;
  for (fs::directory_iterator it(db_path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(mark, 0) != 0) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
    if (rm) logger()->warn("Removing leftover {} failed: {}", it->path().filename().string(), rm.message());
  }
}

}  // namespace

void BackupService::restore_step(std::string_view step) const {
  if (hooks_.restore_step) hooks_.restore_step(step);
}

Json BackupService::restore_backup(const std::string& backup_path, const std::optional<std::string>& password) {
  std::string pre_restore;
  try {
    const std::string encrypted = backup_detail::read_whole_file(backup_path);
    std::string snapshot;
    if (password) {
      snapshot = decrypt_backup_bytes(encrypted, *password);
    } else {
      snapshot = decrypt_backup(encrypted);
    }
    if (snapshot.empty()) throw std::runtime_error("The backup holds an empty database");
    restore_step("decrypted");
    {
      const fs::path live = fs::absolute(db_path_);
      // No connection of this process is open while the file changes, nor opens until done.
      ExclusiveAccess access = Database::lock_exclusive(live.string(), kRestoreLockWait);
      remove_leftover_temps(live);
      TempDatabase temp(live, snapshot);
      OPENSSL_cleanse(snapshot.data(), snapshot.size());
      restore_step("temp_written");
      check_database(temp.path());
      restore_step("checked");
      if (fs::exists(live)) {
        settle_live_file(live.string());
        pre_restore = keep_pre_restore_copy(live, backup_detail::local_text(now(), "%Y%m%d_%H%M%S"));
      }
      restore_step("pre_restore_kept");
      remove_side_files(live);
      restore_step("side_files_removed");
      if (::rename(temp.path().c_str(), live.c_str()) != 0) fail_errno("Replacing " + live.string());
      temp.taken();
      restore_step("renamed");
      sync_folder(live.parent_path());
      Database::forget_schema_state(live.string());
    }
    logger()->info("Database restored successfully");
  } catch (const std::exception& e) {
    logger()->error("Restore failed: {}", e.what());
    return Json{{"success", false}, {"error", e.what()}};
  }
  // Follow-up steps: the restored file is brought to the current schema, and the restore
  // is written to the event log; neither undoes the restore.
  try {
    Database reopened(db_path_);
  } catch (const std::exception&) {
    log_swallowed(*logger(), "Bringing the restored database's schema up to date");
  }
  if (hooks_.on_restored) {
    try {
      hooks_.on_restored(Json{{"backup_file", fs::path(backup_path).filename().string()},
                              {"pre_restore_copy", fs::path(pre_restore).filename().string()}});
    } catch (const std::exception&) {
      log_swallowed(*logger(), "Recording the restore in the event log");
    }
  }
  return Json{{"success", true}};
}

}  // namespace nubelia
