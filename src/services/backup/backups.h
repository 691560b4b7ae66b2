#pragma once
// The backup use cases over one state, built together: the schedule has the maker make its
// backups, the maker has the transfer send them, and every one reads the same state. The
// composition root, the tests and the benchmarks take them this way and call the one each
// step needs.
#include <memory>
#include <string>

#include "services/backup/backup_account_key.h"
#include "services/backup/backup_maker.h"
#include "services/backup/backup_restore.h"
#include "services/backup/backup_schedule.h"
#include "services/backup/backup_state.h"
#include "services/backup/backup_transfer.h"

namespace nubelia {

struct Backups {
  std::shared_ptr<BackupState> state;
  std::shared_ptr<BackupTransfer> transfer;
  std::shared_ptr<BackupMaker> maker;
  std::shared_ptr<BackupRestore> restore;
  std::shared_ptr<BackupSchedule> schedule;

  // All five over a new state (see BackupState's constructor); the schedule is not started.
  static Backups make(std::string db_path, std::string account_key, std::string server_url, std::string backup_dir,
                      BackupHooks hooks = {});
  // Whether they were built (the composition root keeps none when no account key is kept).
  explicit operator bool() const { return state != nullptr; }
};

}  // namespace nubelia
