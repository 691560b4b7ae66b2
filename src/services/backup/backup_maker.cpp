// Making a backup: the file format under the password in force, the snapshot, the sealed
// file, its upload, and the retention of the backup folder.
#include "services/backup/backup_maker.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>
#include <utility>

#include "services/backup/backup_internal.h"
#include "services/backup/backup_transfer.h"
#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "utils/atomic_file.h"
#include "utils/disk_space.h"
#include "utils/file_names.h"
#include "utils/logging.h"

namespace nubelia {
namespace fs = std::filesystem;
using backup_detail::logger;

namespace {

constexpr const char* kBackupPrefix = "nubelia_backup_";

// Whether the two folders lie on one device, so a full disk under one is full under both.
bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto first = file_identity(a), second = file_identity(b);
  return first && second && first->device == second->device;
}

// Names the maker gives its files: the time stamp, then "_<n>" when that second was taken.
bool is_own_backup_name(const std::string& name) {
  static const std::regex pattern(R"(nubelia_backup_\d{8}_\d{6}(_\d+)?\.nbk)");
  return std::regex_match(name, pattern);
}

}  // namespace

BackupMaker::BackupMaker(std::shared_ptr<BackupState> state, std::shared_ptr<const BackupTransfer> transfer)
    : state_(std::move(state)), transfer_(std::move(transfer)) {}

BackupResult BackupMaker::noted(BackupResult result) {
  state_->record()->last_error = result.message();
  return result;
}

std::vector<fs::path> BackupMaker::remove_stale_work_files(const fs::path& folder) {
  // write_file_atomically's temporary name for one of the maker's files.
  static const std::regex stem(R"(\.nubelia_backup_\d{8}_\d{6}(_\d+)?\.nbk\.)");
  return nubelia::remove_stale_work_files(folder, [](const std::string& s) { return std::regex_match(s, stem); });
}

bool BackupMaker::upload_allowed() const {
  try {
    const auto& settings = state_->hooks().settings;
    return settings ? settings->upload_enabled() : true;
  } catch (const std::exception&) {
    // When the setting cannot be read nothing leaves the machine.
    log_swallowed(*logger(), "Reading upload_to_cloud");
    return false;
  }
}

void BackupMaker::set_on_backup_complete(std::shared_ptr<BackupMadeNotice> notice) {
  std::lock_guard guard(notice_mutex_);
  on_backup_complete_ = std::move(notice);
}

BackupKey BackupMaker::derive_key(std::string_view salt) const {
  std::string password = state_->backup_password();
  BackupKey key = derive_backup_key(password, salt);
  OPENSSL_cleanse(password.data(), password.size());
  return key;
}

std::string BackupMaker::encrypt_backup(std::string_view data) const {
  std::string password = state_->backup_password();
  std::string out = encrypt_backup_bytes(data, password, std::chrono::system_clock::to_time_t(state_->now()));
  OPENSSL_cleanse(password.data(), password.size());
  return out;
}

std::uint64_t BackupMaker::seal_snapshot_file(const std::string& snapshot, const fs::path& dest) const {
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
  std::string password = state_->backup_password();
  std::uint64_t size = 0;
  try {
    size = seal_backup_stream(source, password,
                              static_cast<std::uint32_t>(std::chrono::system_clock::to_time_t(state_->now())),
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

std::string BackupMaker::decrypt_backup(std::string_view encrypted) const {
  check_backup_version(encrypted);  // before the password is even read
  std::string password = state_->backup_password();
  std::string out = decrypt_backup_bytes(encrypted, password);
  OPENSSL_cleanse(password.data(), password.size());
  return out;
}

BackupResult BackupMaker::create_backup(bool upload) {
  std::lock_guard one_at_a_time(backup_mutex_);
  const std::string& db_path = state_->db_path();
  const std::string& backup_dir = state_->backup_dir();
  try {
    if (state_->backup_password().empty()) {
      logger()->error("Backup refused: {}", kBackupKeyUnreadableText);
      return noted({BackupRefusal::key_unreadable, kBackupKeyUnreadableText});
    }
    if (auto problem = state_->folder_problem()) {
      logger()->error("Backup refused: {}", *problem);
      return noted({BackupRefusal::folder_unwritable, *problem});
    }
    if (!fs::is_regular_file(db_path)) throw std::runtime_error("Database file not found: " + db_path);
    // A consistent copy of the store, made page by page into an owner-only work file beside
    // the live one (where the store itself lies in the clear; the start removes one a killed
    // backup left), then sealed piece by piece: memory stays flat whatever the store's
    // size. The source holds the store's access lock shared, so no restore runs meanwhile;
    // the copy is marked for a rollback journal, so the restore's checks leave no log
    // beside it, and the restored file goes back to the log when the store opens it.
    std::optional<TempDatabaseFile> snapshot;
    try {
      auto source = Database::connect_to(db_path);
      snapshot.emplace(db_path, kBackupWorkMark, TempDatabaseFile::CopyOf{source, std::nullopt});
    } catch (const std::exception& e) {
      // The copy fills the data folder's disk, which need not be the backup folder's.
      const fs::path data_folder = fs::path(db_path).parent_path();
      if (same_file_system(data_folder, backup_dir) || !is_no_space(e, data_folder)) throw;
      const std::string error = no_space_message(data_folder);
      logger()->error("Backup failed: {}", error);
      return noted({BackupRefusal::no_space, error});
    }

    const std::string timestamp = backup_detail::local_text(state_->now(), "%Y%m%d_%H%M%S");
    // A second backup within the same second gets a counter rather than the same name.
    std::string filename = kBackupPrefix + timestamp + ".nbk";
    for (int n = 1; fs::exists(fs::path(backup_dir) / filename); ++n) {
      filename = kBackupPrefix + timestamp + "_" + std::to_string(n) + ".nbk";
    }
    const fs::path path = fs::path(backup_dir) / filename;
    const std::uint64_t size = seal_snapshot_file(snapshot->path(), path);

    BackupMade made{.local_path = path.string(), .filename = filename, .size_bytes = size, .timestamp = timestamp};
    if (upload && upload_allowed()) {
      const UploadResult sent = transfer_->upload_backup_file(path, filename);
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
      const auto record = state_->record();
      record->last_backup = state_->now();
      record->last_error.clear();
      record->clock_moved = false;
    }
    {
      std::lock_guard guard(notice_mutex_);
      notice = on_backup_complete_;
    }
    logger()->info("Backup created: {}, size: {} bytes", filename, size);
    cleanup_old_local_backups(kMaxLocalBackups);
    if (notice) notice->backup_made(made);
    return made;
  } catch (const std::exception& e) {
    const std::string error = failure_text(e, backup_dir);
    logger()->error("Backup failed: {}", error);
    return noted({is_no_space(e, backup_dir) ? BackupRefusal::no_space : BackupRefusal::failed, error});
  }
}

BackupResult BackupMaker::force_backup(bool upload) {
  logger()->info("Force backup requested");
  // Marked busy while it runs, so the idle loop starts none of its own meanwhile; the mark
  // goes however the backup ends.
  state_->set_busy(true);
  struct BusyMark {
    BackupState& state;
    ~BusyMark() {
      try {
        state.set_busy(false);
      } catch (const std::exception&) {
        log_swallowed(*logger(), "Clearing the busy mark");
      }
    }
  } mark{*state_};
  return create_backup(upload);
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

Json BackupMaker::list_local_backups() const {
  const std::string& backup_dir = state_->backup_dir();
  Json entries = Json::array();
  for (const auto& entry : fs::directory_iterator(backup_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".nbk") != 0) continue;
    const auto status = fs::status(entry.path());  // follows links
    if (!fs::is_regular_file(status)) continue;
    const auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(entry.path()));
    entries.push_back({{"filename", name},
                       {"path", (fs::path(backup_dir) / name).string()},
                       {"size_bytes", fs::file_size(entry.path())},
                       {"created_at", backup_detail::local_iso(
                                          std::chrono::time_point_cast<std::chrono::system_clock::duration>(mtime))}});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a["created_at"].get<std::string>() > b["created_at"].get<std::string>();
  });
  return entries;
}

void BackupMaker::cleanup_old_local_backups(int keep_count) {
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
