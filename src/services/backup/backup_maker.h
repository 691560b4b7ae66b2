#pragma once
// Making a backup: a consistent copy of the database through SQLite's online backup, sealed
// under the backup password in force into an owner-only file of the backup folder, sent to
// the remote service when uploads are on, and the folder's retention.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "services/backup/backup_format.h"
#include "services/backup/backup_state.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

class BackupTransfer;

// A backup file written to the backup folder, and what became of its upload.
struct BackupMade {
  std::string local_path;
  std::string filename;
  std::uint64_t size_bytes = 0;
  std::string timestamp;
  // Whether an upload was tried (uploads asked for and allowed); the three below only then.
  bool upload_tried = false;
  bool uploaded = false;
  std::string upload_error;  // empty when uploaded
  Json backup_id;            // the service's id, null when it gave none
  // success, local_path, filename, size_bytes, timestamp, uploaded [, upload_error, backup_id]
  // (upload_error null when uploaded): the form the completion notice carries.
  Json to_dict() const;
};
// Told of every backup made (the application tells the page); declared here, so the maker
// only ever calls what it declares.
class BackupMadeNotice {
 public:
  virtual ~BackupMadeNotice() = default;
  virtual void backup_made(const BackupMade& made) = 0;
};

using BackupResult = Outcome<BackupMade, BackupRefusal>;

// Reason and text of a backup refused for want of a password: the account key cannot be
// read and no custom password is set.
inline constexpr const char* kBackupKeyUnreadable = "backup_key_unreadable";
inline constexpr const char* kBackupKeyUnreadableText =
    "The backup key cannot be read, so no backup is made; set a backup password to make new backups "
    "(earlier backups still need the key they were made with)";

class BackupMaker {
 public:
  static constexpr int kMaxLocalBackups = 100;

  // Uploads go through `transfer`; the folders, the password, the clock and the record of
  // the last backup are the state's.
  BackupMaker(std::shared_ptr<BackupState> state, std::shared_ptr<const BackupTransfer> transfer);
  BackupMaker(const BackupMaker&) = delete;
  BackupMaker& operator=(const BackupMaker&) = delete;

  // Removes the temporary files a killed backup left in `folder` (a backup file being
  // written is named "." + its name + a random suffix); nothing else. For the holder of
  // the data folder's lock, at start. Answers the removed paths.
  static std::vector<std::filesystem::path> remove_stale_work_files(const std::filesystem::path& folder);

  // ---- file format, under the backup password in force now ----
  BackupKey derive_key(std::string_view salt) const;
  std::string encrypt_backup(std::string_view data) const;
  // The backup file at `dest` of the database copy at `snapshot`: the copy is checked whole
  // by SQLite first, and one that passes is marked so inside the sealed bytes, which spares
  // its restore the check; a damaged copy is sealed unmarked (and logged), and its restore
  // checks it whole and refuses it. Compressed and sealed piece by piece into an owner-only
  // temporary file renamed into place, so memory stays flat whatever the size. Answers the
  // file's size.
  std::uint64_t seal_snapshot_file(const std::string& snapshot, const std::filesystem::path& dest) const;
  std::string decrypt_backup(std::string_view encrypted) const;

  // ---- creation and local files ----
  // Never throws; one backup at a time (a second caller waits). Refused with
  // key_unreadable without a password, folder_unwritable when the backup folder cannot be
  // made or written, no_space on a full disk, failed otherwise. Nothing
  // is sent when uploads are off (hooks.settings).
  BackupResult create_backup(bool upload = true);
  // A backup now, asked for by the user: the state is marked busy while it runs.
  BackupResult force_backup(bool upload = true);
  // Deletes all but the newest `keep_count` backups that this application named; other .nbk
  // files (downloads, the user's) are listed but never counted or removed.
  void cleanup_old_local_backups(int keep_count = kMaxLocalBackups);
  // Every ".nbk" file of the folder, newest first: filename, path, size_bytes, created_at.
  Json list_local_backups() const;
  // Told of every backup made (none: none is told).
  void set_on_backup_complete(std::shared_ptr<BackupMadeNotice> notice);

 private:
  // Keeps a refused backup's text for the status and answers the refusal.
  BackupResult noted(BackupResult refused);
  bool upload_allowed() const;

  const std::shared_ptr<BackupState> state_;
  const std::shared_ptr<const BackupTransfer> transfer_;
  std::mutex backup_mutex_;          // one backup at a time
  mutable std::mutex notice_mutex_;  // guards on_backup_complete_
  std::shared_ptr<BackupMadeNotice> on_backup_complete_;
};

}  // namespace nubelia
