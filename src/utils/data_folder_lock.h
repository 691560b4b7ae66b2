#pragma once
// One process per data folder: whoever changes the files of a data folder (the application,
// and its import, restore and split) holds an advisory lock on `.nubelia.lock` inside it.
// The kernel drops the lock when the holder ends, however it ends, so a killed process
// never blocks the next start. Holds inside one process share one lock.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace nubelia {

inline constexpr const char* kDataFolderLockName = ".nubelia.lock";

// A data folder that this process may not work on; the text names it and says why.
class DataFolderRefused : public std::runtime_error {
 public:
  DataFolderRefused(std::filesystem::path folder, const std::string& text)
      : std::runtime_error(text), folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Another process holds the folder.
class DataFolderInUse : public DataFolderRefused {
 public:
  DataFolderInUse(const std::filesystem::path& folder, const std::string& holder);
};

// The folder cannot be locked at all (a file system that offers no locks, a lock file that
// cannot be opened): one process per data folder cannot be guaranteed, so it is not used.
class DataFolderUnlockable : public DataFolderRefused {
 public:
  DataFolderUnlockable(const std::filesystem::path& folder, const std::string& reason);
};

// The call that locks the open lock file (flock's form). Tests put one in its place that
// fails as a file system without locks does; nullptr puts flock back.
using FolderLockCall = int (*)(int fd, int operation);
void set_folder_lock_call(FolderLockCall call);

class DataFolderLock {
 public:
  // Takes the folder's lock (creating the folder and the lock file when missing), or joins
  // this process's hold on it. While another process holds it, tries again until `wait`
  // has passed, then throws DataFolderInUse. Throws DataFolderUnlockable when the lock file
  // cannot be opened or the file system refuses to lock it.
  static std::shared_ptr<DataFolderLock> take(const std::filesystem::path& folder,
                                              std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Whether this process holds the folder now.
  static bool held_here(const std::filesystem::path& folder);

  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  DataFolderLock(std::filesystem::path folder, int fd) : folder_(std::move(folder)), fd_(fd) {}
  std::filesystem::path folder_;
  int fd_;
};

}  // namespace nubelia
