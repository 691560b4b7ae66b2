#pragma once
// The backup service's settings and notice as a test gives them: its own functions.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "services/backup/backup_service.h"

namespace nubelia::test {

// `password` answers the custom password (none when empty), `uploads` the upload switch
// (allowed when empty).
inline std::shared_ptr<const BackupSettings> backup_settings(std::function<std::optional<std::string>()> password,
                                                             std::function<bool()> uploads = {}) {
  class Settings : public BackupSettings {
   public:
    Settings(std::function<std::optional<std::string>()> password, std::function<bool()> uploads)
        : password_(std::move(password)), uploads_(std::move(uploads)) {}
    std::optional<std::string> custom_password() const override { return password_ ? password_() : std::nullopt; }
    bool upload_enabled() const override { return uploads_ ? uploads_() : true; }

   private:
    std::function<std::optional<std::string>()> password_;
    std::function<bool()> uploads_;
  };
  return std::make_shared<const Settings>(std::move(password), std::move(uploads));
}

// Tells `told` of every backup made.
inline std::shared_ptr<BackupMadeNotice> backup_notice(std::function<void(const BackupMade&)> told) {
  class Notice : public BackupMadeNotice {
   public:
    explicit Notice(std::function<void(const BackupMade&)> told) : told_(std::move(told)) {}
    void backup_made(const BackupMade& made) override { told_(made); }

   private:
    std::function<void(const BackupMade&)> told_;
  };
  return std::make_shared<Notice>(std::move(told));
}

}  // namespace nubelia::test
