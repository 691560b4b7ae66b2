// Construction, the file format under the password in force, snapshots, backup files and
// their retention.
#include "services/backup/backup_service.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "config/settings_keys.h"
#include "services/backup/backup_internal.h"
#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "utils/atomic_file.h"
#include "utils/disk_space.h"
#include "utils/file_names.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

// Whether the two folders lie on one device, so a full disk under one is full under both.
bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto first = file_identity(a), second = file_identity(b);
  return first && second && first->device == second->device;
}

}  // namespace
namespace fs = std::filesystem;

namespace backup_detail {

std::shared_ptr<spdlog::logger> logger() { return get_logger("services.backup_service"); }

std::string local_text(std::chrono::system_clock::time_point t, const char* pattern) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm fields{};
  localtime_r(&secs, &fields);
  return strftime_text(fields, pattern);
}

std::string local_iso(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto micros = duration_cast<microseconds>(t - secs).count();
  std::string out = local_text(secs, "%Y-%m-%dT%H:%M:%S");
  if (micros != 0) {
    // Room for any long long, so the compiler can see nothing is cut (micros is below 10^6).
    char frac[24];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out;
}

std::string read_whole_file(const std::string& path) { return read_database_bytes(path); }

}  // namespace backup_detail

using backup_detail::logger;

namespace {

constexpr std::string_view kCredentialLabel = "nubelia backup server credential v1";
constexpr const char* kBackupPrefix = "nubelia_backup_";

std::string hex(const unsigned char* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0F]);
  }
  return out;
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Names this service gives its files: the time stamp, then "_<n>" when that second was taken.
bool is_own_backup_name(const std::string& name) {
  static const std::regex pattern(R"(nubelia_backup_\d{8}_\d{6}(_\d+)?\.nbk)");
  return std::regex_match(name, pattern);
}

}  // namespace

namespace {

class StoredBackupSettings : public BackupSettings {
 public:
  explicit StoredBackupSettings(std::shared_ptr<const SecureConfig> config) : config_(std::move(config)) {}
  std::optional<std::string> custom_password() const override {
    const auto value = config_->get(settings::kBackupCustomPassword);
    if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
    return std::nullopt;
  }
  bool upload_enabled() const override {
    const auto record = config_->get_backup_settings();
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

std::string backup_server_credential(std::string_view account_key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), account_key.data(), static_cast<int>(account_key.size()),
            reinterpret_cast<const unsigned char*>(kCredentialLabel.data()), kCredentialLabel.size(), mac, &len)) {
    throw BackupError(BackupErrorCode::crypto_failure, "Deriving the backup server credential failed");
  }
  return hex(mac, len);
}

namespace {

// The account key as the settings file kept aside still holds it: one whole key of the form
// made below. A file cut short after it keeps it, and backups go on under it.
std::optional<std::string> key_in_kept_file(const SecureConfig& config) {
  const auto problem = config.load_problem();
  if (!problem || problem->kept_as.empty()) return std::nullopt;
  std::string text;
  try {
    text = backup_detail::read_whole_file(problem->kept_as);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  static const std::regex pattern(R"re("backup_password"\s*:\s*"([0-9a-f]{64})")re");
  int count = 0;
  std::string found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it, ++count) {
    found = (*it)[1].str();
  }
  OPENSSL_cleanse(text.data(), text.size());
  if (count == 1) return found;
  OPENSSL_cleanse(found.data(), found.size());  // none, or two: neither is sure
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ensure_backup_account_key(SecureConfig& config, bool replace_lost) {
  std::string key = config.get_backup_password();
  if (!key.empty()) return key;
  if (config.secret_unreadable(settings::kBackupPassword)) {
    if (auto kept = key_in_kept_file(config); kept && config.set_saved(settings::kBackupPassword, *kept)) {
      logger()->warn("Backup account key taken back from the settings file kept aside");
      return kept;
    }
  }
  // A fresh key would leave the backups made under the old one unreadable by this
  // installation without a word; while the old one may exist, none is made. The loss is
  // noted in the settings, so that later starts do not make one either.
  const bool lost = truth_value(config.get(settings::kBackupKeyLost, false));
  if (!replace_lost && (lost || config.secret_unreadable(settings::kBackupPassword))) {
    if (!lost && !config.set_saved(settings::kBackupKeyLost, true)) {
      logger()->error("Noting the lost backup account key failed: {}", config.get_last_error());
    }
    logger()->error(
        "The backup account key cannot be read; no new one is made, so earlier backups keep theirs. "
        "Backups stay stopped until a backup password is set");
    return std::string();
  }
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    logger()->error("Creating the backup account key failed: no random bytes");
    return std::nullopt;
  }
  key = hex(raw, sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);
  // The key and the end of the loss note go in one save: a kill between two would leave
  // a new key with the note that keeps backups stopped.
  Json change{{settings::kBackupPassword, key}};
  if (lost) change[settings::kBackupKeyLost] = nullptr;
  if (!config.set_all_saved(change)) {
    logger()->error("Storing the new backup account key failed: {}", config.get_last_error());
    return std::nullopt;
  }
  logger()->info("Backup account key created");
  return key;
}

BackupService::BackupService(std::string db_path, std::string account_key, std::string server_url,
                             std::string backup_dir, BackupHooks hooks)
    : db_path_(std::move(db_path)),
      server_url_(strip_trailing_slashes(std::move(server_url))),
      backup_dir_(std::move(backup_dir)),
      hooks_(std::move(hooks)),
      account_key_(std::move(account_key)) {
  if (backup_dir_.empty()) throw std::invalid_argument("backups need their folder");
  // A folder that cannot be written now may be writable at the next backup (a disk
  // remounted, rights given back): the service starts anyway and each backup looks again.
  if (auto problem = folder_problem()) {
    logger()->warn("{}", *problem);
    last_error_ = *problem;
  }
}

std::optional<std::string> BackupService::folder_problem() const {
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

BackupResult BackupService::noted(BackupResult result) {
  std::lock_guard guard(state_mutex_);
  last_error_ = result.message();
  return result;
}

std::vector<fs::path> BackupService::remove_stale_work_files(const fs::path& folder) {
  // write_file_atomically's temporary name for one of this service's files.
  static const std::regex stem(R"(\.nubelia_backup_\d{8}_\d{6}(_\d+)?\.nbk\.)");
  return nubelia::remove_stale_work_files(folder, [](const std::string& s) { return std::regex_match(s, stem); });
}

BackupService::TimePoint BackupService::now() const {
  return hooks_.clock ? hooks_.clock() : std::chrono::system_clock::now();
}

std::string BackupService::backup_password() const {
  std::optional<std::string> custom;
  try {
    if (hooks_.settings) custom = hooks_.settings->custom_password();
  } catch (const std::exception&) {
    log_swallowed(*logger(), "Reading the custom backup password");
  }
  if (custom && !custom->empty()) return *custom;
  std::lock_guard guard(state_mutex_);
  return account_key_;
}

bool BackupService::upload_allowed() const {
  try {
    return hooks_.settings ? hooks_.settings->upload_enabled() : true;
  } catch (const std::exception&) {
    // When the setting cannot be read nothing leaves the machine.
    log_swallowed(*logger(), "Reading upload_to_cloud");
    return false;
  }
}

void BackupService::set_account_key(std::string account_key) {
  std::lock_guard guard(state_mutex_);
  account_key_ = std::move(account_key);
}

void BackupService::set_on_backup_complete(std::shared_ptr<BackupMadeNotice> notice) {
  std::lock_guard guard(state_mutex_);
  on_backup_complete_ = std::move(notice);
}

std::string BackupService::bearer() const {
  std::lock_guard guard(state_mutex_);
  return account_key_.empty() ? std::string() : backup_server_credential(account_key_);
}

BackupKey BackupService::derive_key(std::string_view salt) const {
  std::string password = backup_password();
  BackupKey key = derive_backup_key(password, salt);
  OPENSSL_cleanse(password.data(), password.size());
  return key;
}

std::string BackupService::encrypt_backup(std::string_view data) const {
  std::string password = backup_password();
  std::string out = encrypt_backup_bytes(data, password, std::chrono::system_clock::to_time_t(now()));
  OPENSSL_cleanse(password.data(), password.size());
  return out;
}

std::uint64_t BackupService::seal_snapshot_file(const std::string& snapshot, const fs::path& dest) const {
  const bool sound = file_passes_integrity_check(snapshot);
  if (!sound) logger()->warn("The database failed SQLite's integrity check as it was backed up");
  std::ifstream in(snapshot, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read the copy of the database " + snapshot);
  const ByteSource source = [&](char* out, std::size_t room) {
    in.read(out, static_cast<std::streamsize>(room));
    if (in.bad()) throw std::runtime_error("Cannot read the copy of the database " + snapshot);
    return static_cast<std::size_t>(in.gcount());
  };
  TempFileBeside file(dest.parent_path(), "." + dest.filename().string() + ".");
  file.set_mode(0600);
  std::string password = backup_password();
  std::uint64_t size = 0;
  try {
    size = seal_backup_stream(source, password, static_cast<std::uint32_t>(std::chrono::system_clock::to_time_t(now())),
                              sound ? kCheckedSnapshotComment : std::string_view(),
                              [&](const char* data, std::size_t n) { file.write(data, n); });
  } catch (...) {
    OPENSSL_cleanse(password.data(), password.size());
    throw;
  }
  OPENSSL_cleanse(password.data(), password.size());
  file.sync_and_close();
  file.rename_over(dest);
  // Make the rename itself durable; a failure here leaves the new file in place.
  try {
    sync_folder(dest.parent_path());
  } catch (const std::exception&) {
    log_swallowed(*logger(), "Syncing the folder of " + dest.string());
  }
  return size;
}

std::string BackupService::decrypt_backup(std::string_view encrypted) const {
  check_backup_version(encrypted);  // before the password is even read
  std::string password = backup_password();
  std::string out = decrypt_backup_bytes(encrypted, password);
  OPENSSL_cleanse(password.data(), password.size());
  return out;
}

BackupResult BackupService::create_backup(bool upload) {
  std::lock_guard one_at_a_time(backup_mutex_);
  try {
    if (backup_password().empty()) {
      logger()->error("Backup refused: {}", kBackupKeyUnreadableText);
      return noted({BackupRefusal::key_unreadable, kBackupKeyUnreadableText});
    }
    if (auto problem = folder_problem()) {
      logger()->error("Backup refused: {}", *problem);
      return noted({BackupRefusal::folder_unwritable, *problem});
    }
    if (!fs::is_regular_file(db_path_)) throw std::runtime_error("Database file not found: " + db_path_);
    // A consistent copy of the store, made page by page into an owner-only work file beside
    // the live one (where the store itself lies in the clear; the start removes one a killed
    // backup left), then sealed piece by piece: memory stays flat whatever the store's
    // size. The source holds the store's access lock shared, so no restore runs meanwhile;
    // the copy is marked for a rollback journal, so the restore's checks leave no log
    // beside it, and the restored file goes back to the log when the store opens it.
    std::optional<TempDatabaseFile> snapshot;
    try {
      auto source = Database::connect_to(db_path_);
      snapshot.emplace(db_path_, kBackupWorkMark, TempDatabaseFile::CopyOf{source, std::nullopt});
    } catch (const std::exception& e) {
      // The copy fills the data folder's disk, which need not be the backup folder's.
      const fs::path data_folder = fs::path(db_path_).parent_path();
      if (same_file_system(data_folder, backup_dir_) || !is_no_space(e, data_folder)) throw;
      const std::string error = no_space_message(data_folder);
      logger()->error("Backup failed: {}", error);
      return noted({BackupRefusal::no_space, error});
    }

    const std::string timestamp = backup_detail::local_text(now(), "%Y%m%d_%H%M%S");
    // A second backup within the same second gets a counter rather than the same name.
    std::string filename = kBackupPrefix + timestamp + ".nbk";
    for (int n = 1; fs::exists(fs::path(backup_dir_) / filename); ++n) {
      filename = kBackupPrefix + timestamp + "_" + std::to_string(n) + ".nbk";
    }
    const fs::path path = fs::path(backup_dir_) / filename;
    const std::uint64_t size = seal_snapshot_file(snapshot->path(), path);

    BackupMade made{.local_path = path.string(), .filename = filename, .size_bytes = size, .timestamp = timestamp};
    if (upload && upload_allowed()) {
      const UploadResult sent = upload_backup_file(path, filename);
      made.upload_tried = true;
      made.uploaded = sent.ok();
      if (sent.ok()) {
        made.backup_id = sent->backup_id;
      } else {
        made.upload_error = sent.message();
      }
    }
    std::shared_ptr<BackupMadeNotice> notice;
    {
      std::lock_guard guard(state_mutex_);
      last_backup_ = now();
      last_error_.clear();
      clock_moved_ = false;
      notice = on_backup_complete_;
    }
    logger()->info("Backup created: {}, size: {} bytes", filename, size);
    cleanup_old_local_backups(kMaxLocalBackups);
    if (notice) notice->backup_made(made);
    return made;
  } catch (const std::exception& e) {
    const std::string error = failure_text(e, backup_dir_);
    logger()->error("Backup failed: {}", error);
    return noted({is_no_space(e, backup_dir_) ? BackupRefusal::no_space : BackupRefusal::failed, error});
  }
}

Json BackupMade::to_dict() const {
  Json out = {{"success", true},          {"local_path", local_path}, {"filename", filename},
              {"size_bytes", size_bytes}, {"timestamp", timestamp},   {"uploaded", uploaded}};
  if (upload_tried) {
    out["upload_error"] = uploaded ? Json(nullptr) : Json(upload_error);
    out["backup_id"] = backup_id;
  }
  return out;
}

Json BackupService::list_local_backups() const {
  Json entries = Json::array();
  for (const auto& entry : fs::directory_iterator(backup_dir_)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".nbk") != 0) continue;
    const auto status = fs::status(entry.path());  // follows links
    if (!fs::is_regular_file(status)) continue;
    const auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(entry.path()));
    entries.push_back({{"filename", name},
                       {"path", (fs::path(backup_dir_) / name).string()},
                       {"size_bytes", fs::file_size(entry.path())},
                       {"created_at", backup_detail::local_iso(
                                          std::chrono::time_point_cast<std::chrono::system_clock::duration>(mtime))}});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a["created_at"].get<std::string>() > b["created_at"].get<std::string>();
  });
  return entries;
}

void BackupService::cleanup_old_local_backups(int keep_count) {
  int kept = 0;
  for (const auto& entry : list_local_backups()) {
    const std::string name = entry["filename"].get<std::string>();
    if (!is_own_backup_name(name)) continue;
    if (kept < keep_count) {
      ++kept;
      continue;
    }
    std::error_code ec;
    if (fs::remove(entry["path"].get<std::string>(), ec)) {
      logger()->info("Removed old backup: {}", name);
    } else {
      logger()->warn("Failed to remove backup {}: {}", name, ec ? ec.message() : "not found");
    }
  }
}

}  // namespace nubelia
