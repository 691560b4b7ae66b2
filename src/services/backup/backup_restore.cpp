// Restore: the backup's database takes the live file's place in one rename, under the
// store's exclusive lock, after it has been checked; the old file stays under a dated name.
#include "services/backup/backup_restore.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>
#include <utility>

#include "services/backup/backup_format.h"
#include "services/backup/backup_internal.h"
#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "services/storage/split_files.h"
#include "utils/data_folder_lock.h"
#include "utils/logging.h"

namespace nubelia {
namespace fs = std::filesystem;
using backup_detail::logger;

namespace {

// Name prefix of the decrypted file beside the database; leftovers of a crash are removed.
constexpr const char* kRestoreTempMark = kRestoreWorkMark;

// Decrypted files a crashed restore left beside the database.
void remove_leftover_temps(const fs::path& db_path) {
  const std::string stem = "." + db_path.filename().string() + kRestoreTempMark;
  remove_stale_work_files(db_path.parent_path(), [&](const std::string& s) { return s == stem; });
}

// What a restore may write for the live file at `live`: its size limit, and what fits in the
// free space with room left for the pre-restore copy of the file that is there now.
std::uint64_t restore_cap(const fs::path& live, std::optional<std::uint64_t> configured) {
  std::uint64_t cap = configured ? *configured : database_size_limit(live.string());
  std::error_code ec;
  const std::uint64_t kept = fs::is_regular_file(live, ec) ? fs::file_size(live, ec) : 0;
  const std::uint64_t space = free_space(live.parent_path());
  return std::min(cap, space > kept ? space - kept : 0);
}

// A backup file read piece by piece: its head and tag first, then the sealed bytes between.
class BackupFileReader {
 public:
  explicit BackupFileReader(const std::string& path) : in_(path, std::ios::binary) {
    if (!in_) throw std::system_error(errno, std::generic_category(), "Cannot open " + path);
    in_.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in_.tellg());
    in_.seekg(0);
    head_.resize(std::min<std::uint64_t>(size, kBackupHeadSize));
    read(head_.data(), head_.size());
    check_backup_version(head_);
    if (size < kBackupHeadSize + kBackupTagSize) {
      throw BackupError(BackupErrorCode::truncated, "Backup file too short for its salt, nonce and tag");
    }
    left_ = size - kBackupHeadSize - kBackupTagSize;
    in_.seekg(static_cast<std::streamoff>(size - kBackupTagSize));
    tag_.resize(kBackupTagSize);
    read(tag_.data(), tag_.size());
    in_.seekg(static_cast<std::streamoff>(kBackupHeadSize));
  }
  const std::string& head() const { return head_; }
  const std::string& tag() const { return tag_; }
  std::size_t next(char* out, std::size_t room) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(room, left_));
    read(out, n);
    left_ -= n;
    return n;
  }

 private:
  void read(char* out, std::size_t n) {
    if (n > 0 && !in_.read(out, static_cast<std::streamsize>(n))) {
      throw std::system_error(errno, std::generic_category(), "Cannot read the backup file");
    }
  }
  std::ifstream in_;
  std::string head_;
  std::string tag_;
  std::uint64_t left_ = 0;
};

// Flushes the restored file while it is checked and then compared with the live file it
// replaces, which is settled only once the check has passed: a refused file leaves the
// live one and its side files as they were. Nothing reads the file as the store before the
// rename, which comes after both.
StoreLoss check_and_compare(TempDatabaseFile& temp, const fs::path& live, IntegrityCheck integrity) {
  auto flushed = std::async(std::launch::async, [&] { temp.sync(); });
  // One read-only connection on the restored file serves its check and the comparison.
  const ReplacementFile restored(temp.path());
  restored.check("The backup", integrity);
  StoreLoss loss;
  if (fs::exists(live)) {
    settle_database_file(live.string());
    loss = restored.lacks_of(live.string());
  }
  flushed.get();
  return loss;
}

}  // namespace

BackupRestore::BackupRestore(std::shared_ptr<const BackupState> state) : state_(std::move(state)) {}

void BackupRestore::restore_step(std::string_view step) const {
  if (state_->hooks().restore_step) state_->hooks().restore_step(step);
}

RestoreResult BackupRestore::restore_backup(const std::string& backup_path,
                                            const std::optional<std::string>& password) {
  std::string pre_restore;
  StoreLoss loss;
  ReplacedStoreCarry carried;
  std::optional<std::string> durability_doubt;
  try {
    // Version, salt, nonce and tag are read, and the version checked, before any password.
    BackupFileReader reader(backup_path);
    std::string key_text = password ? *password : state_->backup_password();
    {
      const fs::path live = fs::absolute(state_->db_path());
      // No other process works on the folder meanwhile (this one may hold it already).
      const auto folder = DataFolderLock::take(live.parent_path());
      // No connection of this process is open while the file changes, nor opens until done.
      ExclusiveAccess access = Database::lock_exclusive(live.string(), kRestoreLockWait);
      remove_leftover_temps(live);
      // Decrypted and decompressed straight into the file, in pieces, never past the cap:
      // a small backup of a huge content is refused without filling memory or the disk.
      const std::uint64_t cap = restore_cap(live, state_->hooks().restore_max_bytes);
      std::uint64_t written = 0;
      std::string comment;
      TempDatabaseFile temp(
          live, kRestoreTempMark,
          [&](const TempDatabaseFile::Writer& write) {
            try {
              comment = decrypt_backup_stream(
                  reader.head(), reader.tag(), [&](char* out, std::size_t room) { return reader.next(out, room); },
                  key_text,
                  [&](const char* data, std::size_t size) {
                    write(data, size);
                    written += size;
                  },
                  cap);
            } catch (...) {
              OPENSSL_cleanse(key_text.data(), key_text.size());
              throw;
            }
            OPENSSL_cleanse(key_text.data(), key_text.size());
            if (written == 0) throw std::runtime_error("The backup holds an empty database");
            restore_step("decrypted");
          },
          TempDatabaseFile::Unsynced{});
      restore_step("temp_written");
      // The sealed bytes are the image as the backup wrote them (the tag has verified); an
      // image the backup found sound needs its pages checked, not its indexes again. Any
      // other (an older backup, a damaged image) is checked whole.
      loss = check_and_compare(
          temp, live, comment == kCheckedSnapshotComment ? IntegrityCheck::structure_only : IntegrityCheck::whole);
      restore_step("checked");
      // The restored rows are counted, whatever count the image held.
      recount_invoice_rows(temp.path());
      if (fs::exists(live)) {
        // Nothing issued in the replaced store is issued again from the restored one: its
        // numbers, chains and bindings go on where the replaced store left them. The
        // restored file is brought to the current layout for it first.
        { Database migrated(temp.path()); }
        Database::forget_schema_state(temp.path());
        carried = carry_replaced_store(live.string(), temp.path(), "database_restore");
        restore_step("carried");
        // "<db>.pre_restore_<YYYYmmdd_HHMMSS>", with a counter when that name exists: a
        // second name of the old file, which it keeps once the rename below puts the
        // restored file at the live name. Until then the live name holds the old file
        // whole, and after it the restored one.
        pre_restore = keep_numbered_link(
            live, live.string() + ".pre_restore_" + backup_detail::local_text(state_->now(), "%Y%m%d_%H%M%S"));
        // What the restored file lacks is kept whole there.
        loss.kept_in = pre_restore;
      }
      restore_step("pre_restore_kept");
      remove_database_side_files(live);
      restore_step("side_files_removed");
      // A process waiting for this database meets the restored file locked as well.
      const auto replacing = folder->replacing(temp.path());
      temp.rename_over(live);
      restore_step("renamed");
      // From the rename on the backup's database is the store: a folder that cannot be
      // synced now is told with the restore, which is not answered as one that failed.
      durability_doubt = sync_replacement(live, "The database");
      Database::forget_schema_state(live.string());
    }
    logger()->info("Database restored successfully");
    if (!loss.empty()) logger()->warn("Restore of {}: {}", fs::path(backup_path).filename().string(), loss.text());
    if (!carried.empty())
      logger()->info("Restore of {}: {}", fs::path(backup_path).filename().string(), carried.text());
  } catch (const std::exception& e) {
    logger()->error("Restore failed: {}", e.what());
    return {BackupRefusal::failed, e.what()};
  }
  // Follow-up steps: the restored file is brought to the current schema, and the restore
  // is written to the event log; neither undoes the restore.
  try {
    Database reopened(state_->db_path());
  } catch (const std::exception&) {
    log_swallowed(*logger(), "Bringing the restored database's schema up to date");
  }
  if (const auto& notice = state_->hooks().restored) {
    try {
      notice->restored(Json{{"backup_file", fs::path(backup_path).filename().string()},
                            {"pre_restore_copy", fs::path(pre_restore).filename().string()}});
    } catch (const std::exception&) {
      log_swallowed(*logger(), "Recording the restore in the event log");
    }
  }
  return BackupRestored{loss, carried, durability_doubt};
}

}  // namespace nubelia
