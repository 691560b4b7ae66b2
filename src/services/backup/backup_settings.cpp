// The backup settings as the application keeps them, read from the settings store at each
// backup.
#include "services/backup/backup_settings.h"

#include <stdexcept>
#include <utility>

#include "config/secure_config.h"
#include "config/settings_keys.h"

namespace nubelia {

namespace {

// Answers both backup settings from the shared store on every call and caches nothing, so a change
// in the store is seen at the next backup without rebuilding the object.
class StoredBackupSettings : public BackupSettings {
 public:
  explicit StoredBackupSettings(std::shared_ptr<const SecureConfig> config) : config_(std::move(config)) {}
  std::optional<std::string> custom_password() const override {
    const auto value = config_->get(settings::kBackupCustomPassword);
    // A missing, non-string or empty value all give nullopt, which makes
    // BackupState::backup_password fall back to the account key.
    if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
    return std::nullopt;
  }
  bool upload_enabled() const override {
    const auto record = config_->get_backup_settings();
    // Uploads are on unless the record says otherwise: no record, or one without the key, gives
    // true.
    if (!record.is_object() || !record.contains("upload_to_cloud")) return true;
    return truth_value(record["upload_to_cloud"]);
  }

 private:
  std::shared_ptr<const SecureConfig> config_;
};

}  // namespace

std::shared_ptr<const BackupSettings> BackupSettings::of(std::shared_ptr<const SecureConfig> config) {
  if (!config) throw std::invalid_argument("backup settings need the settings store");
  return std::make_shared<const StoredBackupSettings>(std::move(config));
}

}  // namespace nubelia
