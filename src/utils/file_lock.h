#pragma once
// An exclusive lock on a lock file, held for the object's life: other running instances
// of the application (and other handles in this one) wait until it is released. The lock
// file is created when missing and left in place afterwards, since removing it would let
// two holders lock two different files.
#include <filesystem>

namespace nubelia {

class FileLock {
 public:
  // `wait` false: takes the lock only when it is free (see owns_lock). Throws
  // std::system_error when the lock file cannot be opened or the lock cannot be taken.
  explicit FileLock(const std::filesystem::path& path, bool wait = true);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool owns_lock() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace nubelia
