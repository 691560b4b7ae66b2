// Restore: the backup's database takes the live file's place in one rename, under the
// store's exclusive lock, after it has been checked; the old file stays as a dated copy.
#include "services/backup/backup_service.h"

#include <openssl/crypto.h>

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <system_error>

#include "services/backup/backup_internal.h"
#include "services/storage/database.h"
#include "services/storage/database_file.h"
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

}  // namespace

void BackupService::restore_step(std::string_view step) const {
  if (hooks_.restore_step) hooks_.restore_step(step);
}

Json BackupService::restore_backup(const std::string& backup_path, const std::optional<std::string>& password) {
  std::string pre_restore;
  StoreLoss loss;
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
      // No other process works on the folder meanwhile (this one may hold it already).
      const auto folder = DataFolderLock::take(live.parent_path());
      // No connection of this process is open while the file changes, nor opens until done.
      ExclusiveAccess access = Database::lock_exclusive(live.string(), kRestoreLockWait);
      remove_leftover_temps(live);
      TempDatabaseFile temp(live, kRestoreTempMark, snapshot);
      OPENSSL_cleanse(snapshot.data(), snapshot.size());
      restore_step("temp_written");
      check_application_database(temp.path(), "The backup");
      restore_step("checked");
      if (fs::exists(live)) {
        // "<db>.pre_restore_<YYYYmmdd_HHMMSS>", with a counter when that name exists.
        settle_database_file(live.string());
        loss = compare_replaced_store(live.string(), temp.path());
        pre_restore = keep_numbered_copy(
            live, live.string() + ".pre_restore_" + backup_detail::local_text(now(), "%Y%m%d_%H%M%S"));
      }
      restore_step("pre_restore_kept");
      remove_database_side_files(live);
      restore_step("side_files_removed");
      temp.rename_over(live);
      restore_step("renamed");
      sync_folder(live.parent_path());
      Database::forget_schema_state(live.string());
    }
    logger()->info("Database restored successfully");
    if (!loss.empty()) logger()->warn("Restore of {}: {}", fs::path(backup_path).filename().string(), loss.text());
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
  Json answer{{"success", true}, {"replaced_store_lacks", loss.to_dict()}};
  if (!loss.empty()) answer["warning"] = loss.text();
  return answer;
}

}  // namespace nubelia
