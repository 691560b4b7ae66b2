#pragma once
// The backup card of the settings screen (automatic backups, idle time, own password, a
// backup now, the backup folder) and the database-size check the page runs after issuing.
#include <memory>
#include <optional>
#include <string>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "services/backup/backup_maker.h"
#include "services/backup/backup_schedule.h"
#include "services/backup/backup_state.h"

namespace nubelia {
class SecureConfig;
class DatabaseManager;
class BackgroundService;
}  // namespace nubelia

namespace nubelia::api {

struct BackupContext {
  std::shared_ptr<SecureConfig> config;
  // All three null when there are no backups: "no_service".
  std::shared_ptr<BackupState> backup_state;  // the folder and the account key
  std::shared_ptr<BackupMaker> maker;         // a backup now
  std::shared_ptr<BackupSchedule> schedule;   // the status the card shows
  std::shared_ptr<DatabaseManager> files;     // may be null: "no_manager"
  std::shared_ptr<BackgroundService> queue;   // drained before a split; may be null
  const BridgeState& bridge;                  // the opener of the backup folder
};

void register_backup_methods(MethodRegistry& registry, const BackupContext& context);

// The page's `reason` for a refused backup operation; none for a refusal the page only shows.
std::optional<std::string> backup_reason(BackupRefusal code);

// The page's answer to a forced backup: a refused one as `ok` false with its `error`
// ("backup_failed" when it has no text) and its `reason` when it has one; a made one with
// `size_bytes`, `uploaded`, `filename` and `upload_error` (null when there is none).
Json forced_backup_answer(const BackupResult& result);

}  // namespace nubelia::api
