#pragma once
// The first thing a start does with the data folder, before anything else writes to it:
// it takes the folder's lock (one process per data folder), refuses a database file that
// exists but is empty or no database (only a missing file means a new store), and removes
// the work files that killed operations of this application left behind.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/data_folders.h"
#include "utils/data_folder_lock.h"

namespace nubelia::api {

// The exit code of a start refused because another process holds the data folder.
inline constexpr int kExitDataFolderInUse = 4;

// Set in the environment of an instance that relaunch_app starts: the new instance waits
// up to kRelaunchWait for the old one to end and let the data folder go.
inline constexpr const char* kRelaunchVariable = "NUBELIA_RELAUNCHED";
inline constexpr std::chrono::seconds kRelaunchWait{30};

// The database file is there but cannot be a store; the text names it and the way back.
class DatabaseFileRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DataFolderStart {
  std::shared_ptr<DataFolderLock> hold;        // keep it for the life of the process
  std::vector<std::filesystem::path> removed;  // stale work files removed
};

// `db_path` lies in the data folder; `backup_folder` holds the encrypted backups;
// `settings_file` (none when empty) is the settings file, whose half-written copies (they
// hold the whole settings, passwords included) go too, also beside the file a link names.
// Waits up to `wait` for another process to let the folder go, then throws DataFolderInUse;
// throws DataFolderUnlockable when the folder cannot be locked, and DatabaseFileRefused
// (the lock is released again) for an unusable database file.
DataFolderStart open_data_folder(const std::filesystem::path& db_path, const std::filesystem::path& backup_folder,
                                 std::chrono::milliseconds wait = std::chrono::milliseconds(0),
                                 const std::filesystem::path& settings_file = {});
// The same on the database file, backup folder and settings file of `folders`.
DataFolderStart open_default_data_folder(const DataFolders& folders, std::chrono::milliseconds wait);

}  // namespace nubelia::api
