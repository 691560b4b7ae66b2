/*
 * Builds the backup objects in dependency order around one shared state, handing each the pointers
 * it needs.
 */
#include "services/backup/backups.h"

#include <utility>

namespace nubelia {

Backups Backups::make(std::string db_path, std::string account_key, std::string server_url, std::string backup_dir,
                      BackupHooks hooks) {
  Backups out;
  out.state = std::make_shared<BackupState>(std::move(db_path), std::move(account_key), std::move(server_url),
                                            std::move(backup_dir), std::move(hooks));
  // Order matters from here: each member is null until assigned, so building the maker before the
  // transfer, or the schedule before the maker, would pass a null pointer.
  out.transfer = std::make_shared<BackupTransfer>(out.state);
  out.maker = std::make_shared<BackupMaker>(out.state, out.transfer);
  out.restore = std::make_shared<BackupRestore>(out.state);
  out.schedule = std::make_shared<BackupSchedule>(out.state, out.maker);
  return out;
}

}  // namespace nubelia
