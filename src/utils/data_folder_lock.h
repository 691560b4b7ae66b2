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

// Another process holds the folder.
class DataFolderInUse : public std::runtime_error {
 public:
  DataFolderInUse(const std::filesystem::path& folder, const std::string& holder);
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

class DataFolderLock {
 public:
  // Takes the folder's lock (creating the folder and the lock file when missing), or joins
  // this process's hold on it. While another process holds it, tries again until `wait`
  // has passed, then throws DataFolderInUse. Throws std::system_error when the lock file
  // cannot be opened.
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
