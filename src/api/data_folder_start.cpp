/*
 * Prepares the data folder for use: takes its lock, refuses a faulty database file with advice on
 * recovery, then clears work files left by killed operations. The order matters, since leftovers
 * can be told from live work only while the lock is held, and a refusal comes before any removal
 * so the folder stays as it was found. The lock travels back in the result together with the list
 * of removed files.
 */
#include "api/data_folder_start.h"

#include <algorithm>

#include "config/data_folders.h"
#include "config/secure_config.h"
#include "services/backup/backup_maker.h"
#include "services/maintenance/database_manager.h"
#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "utils/logging.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

auto& log() {
  static auto logger = get_logger("api.data_folder_start");
  return logger;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Earlier states of the store that the application itself keeps in the data folder: the
// safety copies of imports and restores, and the split's archives; newest first.
std::vector<std::string> kept_copies(const fs::path& db_path) {
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  std::error_code ec;
  const std::string stem = db_path.stem().string();
  // Errors end the loop instead of throwing, since this list only feeds the text of a refusal that
  // must still reach the user. An unreadable folder gives an empty list.
  for (fs::directory_iterator it(db_path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For "store.db" this takes "store_old.db" and "store.db.pre_restore_1" but not "store.db"
    // itself, which lacks the underscore after the stem.
    const bool copy = (starts_with(name, stem + "_") && it->path().extension() == ".db") ||
                      starts_with(name, db_path.filename().string() + ".pre_restore_");
    std::error_code kind;
    // If the time cannot be read, the call yields the earliest possible time and the copy sorts
    // last.
    if (copy && it->is_regular_file(kind)) found.emplace_back(it->last_write_time(kind), name);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> names;
  for (const auto& entry : found) names.push_back(entry.second);
  return names;
}

// Counts .nbk files directly in the folder, leaving out names that start with a dot. A missing
// folder counts as 0.
std::size_t backup_count(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".nbk" && !starts_with(it->path().filename().string(), ".")) ++count;
  }
  return count;
}

// Starts with a full stop because it is appended to the fault's own text. It names at most three
// copies, the newest first, and leaves out the parenthesis when there are none.
std::string way_back(const fs::path& db_path, const fs::path& backup_folder) {
  std::string text = ". To get your records back: move this file out of " + db_path.parent_path().string() +
                     " (keep it) and start again, which makes a new, empty database; then, on the data screen, "
                     "restore a backup (" +
                     std::to_string(backup_count(backup_folder)) + " in " + backup_folder.string() +
                     ") or import a saved copy of the database";
  const std::vector<std::string> copies = kept_copies(db_path);
  if (copies.empty()) return text + ".";
  text += " (the newest in the data folder: ";
  for (std::size_t i = 0; i < copies.size() && i < 3; ++i) text += (i ? ", " : "") + copies[i];
  return text + ").";
}

// The settings store's work files: "." + the file's name + "." + six random characters
// (write_file_atomically's), beside the file and, for a link, beside the file it names.
std::vector<fs::path> remove_stale_settings_work_files(const fs::path& settings_file) {
  std::vector<fs::path> files = {settings_file};
  std::error_code ec;
  // symlink_status looks at the link itself; a plain status call would follow it and never report
  // a link.
  if (fs::is_symlink(fs::symlink_status(settings_file, ec))) {
    // Resolves the link even when its target does not exist yet. On failure only the folder of the
    // link is searched.
    const fs::path target = fs::weakly_canonical(settings_file, ec);
    if (!ec) files.push_back(target);
  }
  std::vector<fs::path> removed;
  for (const auto& file : files) {
    // "settings.json" gives ".settings.json."; the exact comparison below leaves work files of
    // other names alone.
    const std::string stem = "." + file.filename().string() + ".";
    for (auto& path : remove_stale_work_files(file.parent_path(), [&](const std::string& s) { return s == stem; })) {
      removed.push_back(std::move(path));
    }
  }
  return removed;
}

}  // namespace

// Throws DatabaseFileRefused for a faulty file. An empty settings_file skips the clearing of the
// settings store's work files.
DataFolderStart open_data_folder(const fs::path& db_path, const fs::path& backup_folder, std::chrono::milliseconds wait,
                                 const fs::path& settings_file) {
  DataFolderStart start;
  start.hold = DataFolderLock::take(db_path.parent_path(), wait);
  if (const DatabaseFileFault fault = database_file_fault(db_path); fault != DatabaseFileFault::none) {
    throw DatabaseFileRefused(database_file_fault_text(db_path, fault) + way_back(db_path, backup_folder));
  }
  // Nobody else works on the folder now: every work file there is a killed operation's.
  start.removed = DatabaseManager::remove_stale_work_files(db_path, db_path.parent_path());
  for (auto& path : BackupMaker::remove_stale_work_files(backup_folder)) start.removed.push_back(std::move(path));
  if (!settings_file.empty()) {
    for (auto& path : remove_stale_settings_work_files(settings_file)) start.removed.push_back(std::move(path));
  }
  if (!start.removed.empty()) log()->info("Removed {} stale work file(s) of killed operations", start.removed.size());
  return start;
}

DataFolderStart open_default_data_folder(const DataFolders& folders, std::chrono::milliseconds wait) {
  return open_data_folder(folders.database_file(), folders.backups(), wait, folders.app() / kSettingsFileName);
}

}  // namespace nubelia::api
