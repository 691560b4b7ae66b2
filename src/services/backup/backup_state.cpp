// The state the backup use cases share: the password in force, the backup folder's check,
// the busy mark and the activity time.
#include "services/backup/backup_state.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "services/backup/backup_internal.h"
#include "utils/logging.h"

namespace nubelia {
namespace fs = std::filesystem;
using backup_detail::logger;

namespace {

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

BackupState::BackupState(std::string db_path, std::string account_key, std::string server_url, std::string backup_dir,
                         BackupHooks hooks)
    : db_path_(std::move(db_path)),
      server_url_(strip_trailing_slashes(std::move(server_url))),
      backup_dir_(std::move(backup_dir)),
      hooks_(std::move(hooks)),
      account_key_(std::move(account_key)) {
  if (backup_dir_.empty()) throw std::invalid_argument("backups need their folder");
  // A folder that cannot be written now may be writable at the next backup (a disk
  // remounted, rights given back): the backups start anyway and each one looks again.
  if (auto problem = folder_problem()) {
    logger()->warn("{}", *problem);
    record_.last_error = *problem;
  }
}

std::optional<std::string> BackupState::folder_problem() const {
  std::error_code ec;
  fs::create_directories(backup_dir_, ec);
  if (!ec) {
    // Backup files are readable by their owner only; so is the folder.
    const auto status = fs::status(backup_dir_, ec);
    if (!ec && (status.permissions() & fs::perms::mask) != fs::perms::owner_all) {
      fs::permissions(backup_dir_, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
  }
  // Also says so for the owner of a folder on a read-only disk, root included.
  if (!ec && ::access(backup_dir_.c_str(), W_OK | X_OK) != 0) ec.assign(errno, std::generic_category());
  if (!ec) return std::nullopt;
  return "The backup folder " + backup_dir_ + " cannot be written (" + ec.message() + "); no backup was made";
}

BackupState::TimePoint BackupState::now() const {
  return hooks_.clock ? hooks_.clock() : std::chrono::system_clock::now();
}

std::string BackupState::backup_password() const {
  std::optional<std::string> custom;
  try {
    if (hooks_.settings) custom = hooks_.settings->custom_password();
  } catch (const std::exception&) {
    log_swallowed(*logger(), "Reading the custom backup password");
  }
  if (custom && !custom->empty()) return *custom;
  return account_key();
}

std::string BackupState::account_key() const {
  std::lock_guard guard(key_mutex_);
  return account_key_;
}

void BackupState::set_account_key(std::string account_key) {
  std::lock_guard guard(key_mutex_);
  account_key_ = std::move(account_key);
}

void BackupState::record_activity() { record()->last_activity = now(); }

void BackupState::set_busy(bool busy) {
  busy_ = busy;
  if (!busy) record_activity();
}

}  // namespace nubelia
