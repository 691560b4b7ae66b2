#pragma once
// Restoring a backup: the backup's database takes the live file's place in one rename,
// under the store's exclusive lock, after it has been checked; the old file stays under a
// dated name.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/backup/backup_state.h"
#include "services/storage/database_file.h"
#include "services/storage/split_files.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

// What a restore replaced: the replaced file's invoices and numbers the backup lacks, and
// what the restored file carries over from it (where the replaced one had gone further).
struct BackupRestored {
  StoreLoss replaced_store_lacks;
  ReplacedStoreCarry carried_over;
  // Restored, but the rename may not survive a power cut: what to tell the user.
  std::optional<std::string> durability_doubt;
};

using RestoreResult = Outcome<BackupRestored, BackupRefusal>;

// Told of every completed restore, with the restore's record: backup_file and
// pre_restore_copy (the two files' names). Declared here, so the restore only ever calls
// what it declares.
class BackupRestoredNotice {
 public:
  virtual ~BackupRestoredNotice() = default;
  virtual void restored(const Json& record) = 0;
};

class BackupRestore {
 public:
  // How long a restore waits for open connections before it gives up.
  static constexpr std::chrono::seconds kRestoreLockWait{30};

  // The live database, the password in force, the clock and the restore's hooks are the
  // state's.
  explicit BackupRestore(std::shared_ptr<const BackupState> state);

  // Replaces the live database by the backup's, under the store's exclusive lock, with a
  // dated pre-restore copy beside it. `password` decrypts instead of the one in force (a
  // backup made under an earlier password). Answers what the replaced file held that the
  // backup lacks; refused (failed) while another process holds the data folder.
  RestoreResult restore_backup(const std::string& backup_path,
                               const std::optional<std::string>& password = std::nullopt);

 private:
  void restore_step(std::string_view step) const;

  const std::shared_ptr<const BackupState> state_;
};

}  // namespace nubelia
