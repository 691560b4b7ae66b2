#pragma once
// The settings every backup benchmark runs with: a password of its own (no account key
// is derived from the store's settings) and no uploads.
#include <memory>
#include <optional>
#include <string>

#include "services/backup/backup_settings.h"

namespace nubelia::bench {

inline std::shared_ptr<const BackupSettings> bench_backup_settings() {
  class Fixed : public BackupSettings {
   public:
    std::optional<std::string> custom_password() const override { return "bench password"; }
    bool upload_enabled() const override { return false; }
  };
  return std::make_shared<const Fixed>();
}

}  // namespace nubelia::bench
