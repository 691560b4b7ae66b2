#pragma once
// The backups' settings and notices as a test gives them: its own functions.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "services/backup/backups.h"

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

// Both notices, each handing what it is told to a test's function (none: nothing is done).
struct ToldNotices : BackupMadeNotice, BackupRestoredNotice {
  std::function<void(const BackupMade&)> made;
  std::function<void(const Json&)> restore;
  void backup_made(const BackupMade& m) override {
    if (made) made(m);
  }
  void restored(const Json& record) override {
    if (restore) restore(record);
  }
};

// Tells `told` of every backup made.
inline std::shared_ptr<BackupMadeNotice> backup_notice(std::function<void(const BackupMade&)> told) {
  auto notices = std::make_shared<ToldNotices>();
  notices->made = std::move(told);
  return notices;
}

// Tells `told` of every restore made, with its record.
inline std::shared_ptr<BackupRestoredNotice> restore_notice(std::function<void(const Json&)> told) {
  auto notices = std::make_shared<ToldNotices>();
  notices->restore = std::move(told);
  return notices;
}

}  // namespace nubelia::test
