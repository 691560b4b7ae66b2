#pragma once
// The two settings a backup reads each time it is made, so that a change applies to the
// next one: the custom backup password and whether backups may leave the machine.
#include <memory>
#include <optional>
#include <string>

namespace nubelia {

class SecureConfig;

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

}  // namespace nubelia
