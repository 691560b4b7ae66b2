#pragma once
// The backup card of the settings screen (automatic backups, idle time, own password, a
// backup now, the backup folder) and the database-size check the page runs after issuing.
#include <memory>

#include "api/method_registry.h"

namespace nubelia {
class SecureConfig;
class BackupService;
class DatabaseManager;
class BackgroundService;
}  // namespace nubelia

namespace nubelia::api {

struct BackupContext {
  std::shared_ptr<SecureConfig> config;
  std::shared_ptr<BackupService> backups;    // may be null: "no_service"
  std::shared_ptr<DatabaseManager> files;    // may be null: "no_manager"
  std::shared_ptr<BackgroundService> queue;  // drained before a split; may be null
};

void register_backup_methods(MethodRegistry& registry, const BackupContext& context);

}  // namespace nubelia::api
