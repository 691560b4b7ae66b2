#pragma once
// Encrypted backups of the database file: snapshots through SQLite's online backup kept in
// memory, backup files in the local backup folder with retention, an idle-time scheduler,
// restore in place of the live file, and the transfer to the remote backup service.
//
// The account key is the default backup password and never leaves the machine: the remote
// service sees only a credential derived from it one-way (backup_server_credential).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/secure_config.h"
#include "services/backup/backup_format.h"
#include "services/storage/database_file.h"
#include "services/storage/split_files.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

class SecureConfig;

using BackupClock = std::function<std::chrono::system_clock::time_point()>;
using BackupCallback = std::function<void(const Json&)>;

// Why a backup operation refused; the page layer maps these to its reasons.
enum class BackupRefusal {
  failed,             // any other failure; the text says what
  key_unreadable,     // the account key cannot be read and no custom password is set
  no_space,           // the disk is full
  no_account_key,     // nothing to present to the remote service
  server_refused,     // the remote service answered with a status other than 200
  invalid_id,         // a backup id that would leave the backup folder
  folder_unwritable,  // the backup folder cannot be made or written (read-only disk, no rights)
};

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
// Told of every backup made (the application tells the page); declared here, so the service
// only ever calls what it declares.
class BackupMadeNotice {
 public:
  virtual ~BackupMadeNotice() = default;
  virtual void backup_made(const BackupMade& made) = 0;
};

// The two settings a backup reads each time it is made, so that a change applies to the
// next one.
class BackupSettings {
 public:
  virtual ~BackupSettings() = default;
  // The custom backup password in force now, read at every key derivation. None: none.
  virtual std::optional<std::string> custom_password() const = 0;
  // Whether backups may leave the machine.
  virtual bool upload_enabled() const = 0;
  // The application's: "backup_custom_password" of `config` (none when empty) and
  // "upload_to_cloud" of its "backup_settings" (true when absent).
  static std::shared_ptr<const BackupSettings> of(std::shared_ptr<const SecureConfig> config);
};

// What a restore replaced: the replaced file's invoices and numbers the backup lacks, and
// what the restored file carries over from it (where the replaced one had gone further).
struct BackupRestored {
  StoreLoss replaced_store_lacks;
  ReplacedStoreCarry carried_over;
  // Restored, but the rename may not survive a power cut: what to tell the user.
  std::optional<std::string> durability_doubt;
};

// The remote service's answer to an upload; either member null when it gave none.
struct BackupUploaded {
  Json backup_id;
  Json message;
  bool operator==(const BackupUploaded&) const = default;
};

struct BackupDownloaded {
  std::string local_path;
  std::uint64_t size_bytes = 0;
  bool operator==(const BackupDownloaded&) const = default;
};

using BackupResult = Outcome<BackupMade, BackupRefusal>;
using RestoreResult = Outcome<BackupRestored, BackupRefusal>;
using UploadResult = Outcome<BackupUploaded, BackupRefusal>;
using DownloadResult = Outcome<BackupDownloaded, BackupRefusal>;
// The remote service's list of backups (a JSON array, as it sent it).
using ServerBackupsResult = Outcome<Json, BackupRefusal>;

// What the service asks of the rest of the application; every member may stay empty.
struct BackupHooks {
  // The custom password and the upload switch. None: no custom password, uploads allowed.
  std::shared_ptr<const BackupSettings> settings;
  // Told of every completed restore (the event log's "RESTAURACION_COPIA").
  BackupCallback on_restored;
  // Local wall-clock time. Empty: the system clock.
  BackupClock clock;
  // Pause between two decisions of the idle loop.
  std::chrono::milliseconds idle_poll{std::chrono::seconds(60)};
  // Trusted roots of the remote service. Empty: the application's CA bundle.
  std::string ca_bundle;
  // The largest database a restore writes. None: the live database's size limit. The free
  // space beside the live file, less room for its pre-restore copy, caps it further.
  std::optional<std::uint64_t> restore_max_bytes;
  // Called with the name of each restore step as it is reached (crash tests).
  std::function<void(std::string_view step)> restore_step;
};

// The bearer credential presented to the remote service: HMAC-SHA256 of a fixed label under
// the account key, in hex. It does not reveal the key, so the service cannot decrypt.
std::string backup_server_credential(std::string_view account_key);

// Reason and text of a backup refused for want of a password: the account key cannot be
// read and no custom password is set.
inline constexpr const char* kBackupKeyUnreadable = "backup_key_unreadable";
inline constexpr const char* kBackupKeyUnreadableText =
    "The backup key cannot be read, so no backup is made; set a backup password to make new backups "
    "(earlier backups still need the key they were made with)";

// The account key kept in the credential store ("backup_password"); made from 32 random
// bytes on first use. nullopt (logged) when a new key cannot be stored: backups made with a
// key that is not kept could never be restored. A key that a damaged settings file still
// holds whole is taken back from the copy kept aside. The empty text when a key may exist
// but cannot be read (see SecureConfig::secret_unreadable), or was noted as lost at an earlier
// start ("backup_key_lost"): no new key replaces it, unless `replace_lost` (the user has
// set a backup password since).
std::optional<std::string> ensure_backup_account_key(SecureConfig& config, bool replace_lost = false);

// Reason of a backup refused because its folder cannot be written; the text names the folder.
inline constexpr const char* kBackupFolderUnwritable = "backup_folder_unwritable";
// Said by the status once the clock was seen behind the last backup or the last activity.
inline constexpr const char* kBackupClockMovedText =
    "The clock was set back behind the last backup or the last activity; a backup counts as due and the "
    "idle time starts again from now";

class BackupService {
 public:
  static constexpr int kMaxLocalBackups = 100;
  static constexpr int kDefaultBackupIntervalHours = 24;
  // How long a restore waits for open connections before it gives up.
  static constexpr std::chrono::seconds kRestoreLockWait{30};

  // Creates the backup folder `backup_dir`, which the caller names (std::invalid_argument for
  // an empty one; the composition root gives its data folders' backups). A folder that
  // cannot be made or written now (a read-only disk) does not stop the service: every
  // backup tries it again and says why it fails, and the status keeps that text. Trailing
  // "/" of `server_url` are dropped.
  BackupService(std::string db_path, std::string account_key, std::string server_url, std::string backup_dir,
                BackupHooks hooks = {});
  // Stops the idle loop and waits for any backup it is running.
  ~BackupService();
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  const std::string& db_path() const { return db_path_; }
  const std::string& server_url() const { return server_url_; }
  const std::string& backup_dir() const { return backup_dir_; }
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
  // Deletes all but the newest `keep_count` backups that this service named; other .nbk
  // files (downloads, the user's) are listed but never counted or removed.
  void cleanup_old_local_backups(int keep_count = kMaxLocalBackups);
  // Every ".nbk" file of the folder, newest first: filename, path, size_bytes, created_at.
  Json list_local_backups() const;
  void set_account_key(std::string account_key);
  // Told of every backup made.
  void set_on_backup_complete(std::shared_ptr<BackupMadeNotice> notice);

  // ---- restore ----
  // Replaces the live database by the backup's, under the store's exclusive lock, with a
  // dated pre-restore copy beside it. `password` decrypts instead of the one in force (a
  // backup made under an earlier password). Answers what the replaced file held that the
  // backup lacks; refused (failed) while another process holds the data folder.
  RestoreResult restore_backup(const std::string& backup_path,
                               const std::optional<std::string>& password = std::nullopt);

  // ---- idle-time schedule ----
  // Stops a loop already running, then starts a new one.
  // `on_complete` replaces the notice of every backup made (none: none is told).
  void start_idle_backup(int idle_minutes = 30, int min_backup_interval_hours = 12,
                         std::shared_ptr<BackupMadeNotice> on_complete = {});
  void record_activity();
  void set_busy(bool busy);
  // A backup now, asked for by the user: the service is marked busy while it runs.
  BackupResult force_backup(bool upload = true);
  // Waits at most 5 s for the loop; one still running a backup ends after it.
  void stop_scheduled_backups();
  // last_backup, is_busy, idle_minutes (never below 0), scheduler_running; then
  // clock_moved and clock_message (the clock was seen behind the last backup or activity)
  // and last_error (why the last backup failed, null after a success).
  Json get_backup_status() const;
  bool should_idle_backup() const;
  bool should_backup() const;

  // ---- remote backup service ----
  UploadResult upload_backup(std::string_view data, const std::string& filename) const;
  // The same of the backup file at `file`, read as it is sent, whatever its size.
  UploadResult upload_backup_file(const std::filesystem::path& file, const std::string& filename) const;
  // Into the backup folder as "downloaded_<id>.nbk".
  DownloadResult download_backup(const std::string& backup_id) const;
  ServerBackupsResult list_server_backups() const;

 private:
  using TimePoint = std::chrono::system_clock::time_point;
  // One upload of `data`, or of the file at `file` when it is set.
  UploadResult send_upload(std::string_view data, const std::filesystem::path& file, const std::string& filename) const;

  TimePoint now() const;
  // Callers hold state_mutex_.
  bool backup_in_future(TimePoint t) const;
  void settle_activity(TimePoint t) const;
  // Makes the backup folder (owner-only) when it is missing; answers why it cannot be
  // written now, naming it, or nullopt when it can.
  std::optional<std::string> folder_problem() const;
  // Keeps a refused backup's text for the status and answers the refusal.
  BackupResult noted(BackupResult refused);
  std::string backup_password() const;
  bool upload_allowed() const;
  void idle_loop(std::stop_token stop);
  void restore_step(std::string_view step) const;
  std::string bearer() const;

  const std::string db_path_;
  const std::string server_url_;
  const std::string backup_dir_;
  const BackupHooks hooks_;

  mutable std::mutex state_mutex_;  // guards the fields below up to the next blank line
  std::string account_key_;
  std::shared_ptr<BackupMadeNotice> on_backup_complete_;
  std::optional<TimePoint> last_backup_;
  // Moved forward to now when the clock is found behind it (see settle_activity).
  mutable std::optional<TimePoint> last_activity_;
  mutable bool clock_moved_ = false;  // until the next backup made
  std::string last_error_;            // the last backup's failure; empty after a success
  std::chrono::minutes idle_threshold_{30};
  std::chrono::hours min_backup_interval_{12};
  std::chrono::hours backup_interval_{kDefaultBackupIntervalHours};

  std::atomic<bool> busy_{false};
  std::mutex backup_mutex_;  // one backup at a time

  mutable std::mutex loop_mutex_;  // guards loop_, loop_done_ and lingering_
  std::jthread loop_;
  std::shared_future<void> loop_done_;   // ready once the loop has returned
  std::vector<std::jthread> lingering_;  // loops that outlived stop's wait; joined at the end
  std::mutex wait_mutex_;                // the loop's pause
  std::condition_variable_any loop_wake_;
};

}  // namespace nubelia
