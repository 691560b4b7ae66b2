#pragma once
// What the backup use cases share, given to each at construction: where the database and
// the backups lie, the remote service's address, what the application asks of them (the
// hooks), the account key, the busy mark and the record of the last backup and the last
// activity.
//
// The account key is the default backup password and never leaves the machine: the remote
// service sees only a credential derived from it one-way (backup_server_credential).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "services/backup/backup_settings.h"
#include "utils/json.h"

namespace nubelia {

using BackupClock = std::function<std::chrono::system_clock::time_point()>;

class BackupRestoredNotice;  // backup_restore.h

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

// What the backups ask of the rest of the application; every member may stay empty.
struct BackupHooks {
  // The custom password and the upload switch. None: no custom password, uploads allowed.
  std::shared_ptr<const BackupSettings> settings;
  // Told of every completed restore (the application writes the event log's
  // "RESTAURACION_COPIA"). None: none is told.
  std::shared_ptr<BackupRestoredNotice> restored;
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

// Reason of a backup refused because its folder cannot be written; the text names the folder.
inline constexpr const char* kBackupFolderUnwritable = "backup_folder_unwritable";

class BackupState {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The last backup and the last activity: the backup maker writes it as a backup ends, the
  // schedule reads it for its decisions and its status.
  struct Record {
    std::optional<TimePoint> last_backup;
    // Moved forward to now when the clock is found behind it (see BackupSchedule).
    std::optional<TimePoint> last_activity;
    bool clock_moved = false;  // until the next backup made
    std::string last_error;    // the last backup's failure; empty after a success
  };

  // The record, held locked for as long as this lives.
  class LockedRecord {
   public:
    Record* operator->() const { return &record_; }
    Record& operator*() const { return record_; }

   private:
    friend class BackupState;
    LockedRecord(std::mutex& mutex, Record& record) : lock_(mutex), record_(record) {}
    std::unique_lock<std::mutex> lock_;
    Record& record_;
  };

  // Creates the backup folder `backup_dir`, which the caller names (std::invalid_argument for
  // an empty one; the composition root gives its data folders' backups). A folder that
  // cannot be made or written now (a read-only disk) does not stop the backups: every
  // backup tries it again and says why it fails, and the record keeps that text. Trailing
  // "/" of `server_url` are dropped.
  BackupState(std::string db_path, std::string account_key, std::string server_url, std::string backup_dir,
              BackupHooks hooks = {});
  BackupState(const BackupState&) = delete;
  BackupState& operator=(const BackupState&) = delete;

  const std::string& db_path() const { return db_path_; }
  const std::string& server_url() const { return server_url_; }
  const std::string& backup_dir() const { return backup_dir_; }
  const BackupHooks& hooks() const { return hooks_; }

  TimePoint now() const;
  // The custom backup password when one is set, else the account key; the empty text when
  // neither is there.
  std::string backup_password() const;
  std::string account_key() const;
  void set_account_key(std::string account_key);
  // Makes the backup folder (owner-only) when it is missing; answers why it cannot be
  // written now, naming it, or nullopt when it can.
  std::optional<std::string> folder_problem() const;

  LockedRecord record() const { return LockedRecord(record_mutex_, record_); }
  // Whether a backup asked for by the user, or anything else marked so, is running.
  bool busy() const { return busy_; }
  // Clearing the mark counts as activity.
  void set_busy(bool busy);
  void record_activity();

 private:
  const std::string db_path_;
  const std::string server_url_;
  const std::string backup_dir_;
  const BackupHooks hooks_;

  mutable std::mutex key_mutex_;  // guards account_key_
  std::string account_key_;
  mutable std::mutex record_mutex_;
  mutable Record record_;
  std::atomic<bool> busy_{false};
};

}  // namespace nubelia
