#include "utils/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "utils/logging.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// This process's holds, by canonical folder. A second open of the lock file in this process
// would be refused by flock like another process's, so holds are shared instead.
std::map<std::string, std::weak_ptr<DataFolderLock>>& registry() {
  static std::map<std::string, std::weak_ptr<DataFolderLock>> holds;
  return holds;
}

std::string folder_key(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  return ec ? folder.string() : canonical.string();
}

// What the holder noted in the lock file: its process id.
std::string holder_note(int fd) {
  char buf[64] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string text = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void write_note(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  // Only a hint for the message of a refused start: a failure here changes nothing.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) {
    get_logger("utils.data_folder_lock")->debug("Could not note the process id in the lock file");
  }
}

std::atomic<FolderLockCall> lock_call{nullptr};

// Why a lock could not be had, in the user's words.
std::string lock_refusal(int error) {
  switch (error) {
    case ENOLCK:
    case ENOSYS:
    case EOPNOTSUPP:
#if EOPNOTSUPP != ENOTSUP
    case ENOTSUP:
#endif
    case EINVAL: return "the file system offers no locks; one process per data folder cannot be guaranteed there";
    default:
      return "locking it failed (" + std::error_code(error, std::generic_category()).message() +
             "); one process per data folder cannot be guaranteed there";
  }
}

bool try_lock(int fd, const std::string& folder) {
  const FolderLockCall call = lock_call.load();
  int rc;
  do {
    rc = call ? call(fd, LOCK_EX | LOCK_NB) : ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (const int error = errno; error != EWOULDBLOCK) throw DataFolderUnlockable(folder, lock_refusal(error));
  return false;
}

}  // namespace

void set_folder_lock_call(FolderLockCall call) { lock_call.store(call); }

DataFolderUnlockable::DataFolderUnlockable(const fs::path& folder, const std::string& reason)
    : DataFolderRefused(folder, "The data folder " + folder.string() + " cannot be used: " + reason +
                                    ". Give this instance a folder on a local disk (NUBELIA_DATA_DIR)") {}

DataFolderInUse::DataFolderInUse(const fs::path& folder, const std::string& holder)
    : DataFolderRefused(folder, "The data folder " + folder.string() + " is in use by another running Nubelia" +
                                    (holder.empty() ? std::string() : " (process " + holder + ")") +
                                    "; close that one first, or give this one another folder (NUBELIA_DATA_DIR)") {}

std::shared_ptr<DataFolderLock> DataFolderLock::take(const fs::path& folder, std::chrono::milliseconds wait) {
  const std::string key = folder_key(folder);
  std::unique_lock guard(registry_mutex());
  const auto known = registry().find(key);
  if (known != registry().end()) {
    if (auto held = known->second.lock()) return held;
    // This process's last hold is being released this moment; its handle closes shortly.
    wait = std::max(wait, std::chrono::milliseconds(1000));
  }
  fs::create_directories(key);
  const fs::path lock_path = fs::path(key) / kDataFolderLockName;
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int error = errno;
    throw DataFolderUnlockable(key, "its lock file " + lock_path.string() + " cannot be opened (" +
                                        std::error_code(error, std::generic_category()).message() +
                                        "); one process per data folder cannot be guaranteed there");
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  try {
    while (!try_lock(fd, key)) {
      if (std::chrono::steady_clock::now() >= deadline) throw DataFolderInUse(key, holder_note(fd));
      guard.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      guard.lock();
      // Another thread of this process may have taken it meanwhile.
      const auto now_known = registry().find(key);
      if (auto held = now_known != registry().end() ? now_known->second.lock() : nullptr) {
        ::close(fd);
        return held;
      }
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  write_note(fd);
  std::shared_ptr<DataFolderLock> hold(new DataFolderLock(key, fd));
  registry()[key] = hold;
  return hold;
}

bool DataFolderLock::held_here(const fs::path& folder) {
  std::lock_guard guard(registry_mutex());
  const auto it = registry().find(folder_key(folder));
  return it != registry().end() && !it->second.expired();
}

DataFolderLock::~DataFolderLock() {
  std::lock_guard guard(registry_mutex());
  // The note is cleared first: a file left without one means no holder.
  if (::ftruncate(fd_, 0) != 0) get_logger("utils.data_folder_lock")->debug("Could not clear the lock file");
  // Closing the only handle releases the lock.
  ::close(fd_);
}

}  // namespace nubelia
