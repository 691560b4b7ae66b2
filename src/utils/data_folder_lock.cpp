#include "utils/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "utils/file_names.h"
#include "utils/logging.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// This process's holds, by the folder's device and inode, so that every path to one folder
// (a symbolic link, a bind mount) meets the same hold. A second open of the lock file in
// this process would be refused by flock like another process's, so holds are shared
// instead.
std::map<FileIdentity, std::weak_ptr<DataFolderLock>>& registry() {
  static std::map<FileIdentity, std::weak_ptr<DataFolderLock>> holds;
  return holds;
}

// The database files this process's holds have locked, the same way.
std::map<FileIdentity, std::weak_ptr<DataFolderLock>>& locked_files() {
  static std::map<FileIdentity, std::weak_ptr<DataFolderLock>> files;
  return files;
}

std::string folder_key(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  return ec ? folder.string() : canonical.string();
}

// Where a path leads once its symbolic links are followed, also when the last one names a
// file that does not exist yet.
fs::path link_target(fs::path path) {
  std::error_code ec;
  for (int links = 0; links < 40 && fs::is_symlink(fs::symlink_status(path, ec)); ++links) {
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  const fs::path canonical = fs::weakly_canonical(path, ec);
  return ec ? path : canonical;
}

// What the holder noted in the lock file: its process id.
std::string holder_note(int fd) {
  char buf[64] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string text = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The process that holds a flock on the file, as the kernel lists it; empty when unknown.
// The database file cannot carry a note of its own.
std::string flock_holder(const FileIdentity& file) {
  char where[64];
  std::snprintf(where, sizeof where, "%02x:%02x:%llu", ::major(file.device), ::minor(file.device),
                static_cast<unsigned long long>(file.inode));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, place;
    fields >> number >> kind >> mode >> access >> pid >> place;
    if (kind == "FLOCK" && place == where) return pid;
  }
  return {};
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

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Locks the open file without waiting: false while another open file holds it.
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

// One try at locking the database file at `path` for a hold on `folder`; the caller holds
// the registry.
struct FileAttempt {
  enum { locked, missing, held_here, busy } outcome = missing;
  DataFolderLock::LockedFile file{};
  std::shared_ptr<DataFolderLock> hold;  // held_here: the hold of this process that has it
  std::string holder;                    // busy: the other process, when known
};

// The hold of this process that has locked the file, if any.
std::shared_ptr<DataFolderLock> holding(const FileIdentity& id) {
  const auto known = locked_files().find(id);
  return known != locked_files().end() ? known->second.lock() : nullptr;
}

FileAttempt try_lock_file(const fs::path& path, const std::string& folder) {
  for (;;) {
    FileAttempt attempt;
    // A file this process has locked is not opened again: closing a second descriptor would
    // drop the record locks SQLite holds on it here.
    if (const auto known = file_identity(path)) {
      if ((attempt.hold = holding(*known))) {
        attempt.outcome = FileAttempt::held_here;
        return attempt;
      }
    }
    // Read access is enough for flock; O_NONBLOCK so that a named pipe there does not stop
    // the start (the start's own check refuses what is no database).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == ENOENT) return {};
      throw DataFolderUnlockable(folder, "its database file " + path.string() + " cannot be opened (" +
                                             error_text(error) +
                                             "); one process per data folder cannot be guaranteed there");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return {};
    }
    const FileIdentity id{st.st_dev, st.st_ino};
    if ((attempt.hold = holding(id))) {
      // The name came to a file this process holds between the look and the open.
      ::close(fd);
      attempt.outcome = FileAttempt::held_here;
      return attempt;
    }
    try {
      if (!try_lock(fd, folder)) {
        ::close(fd);
        attempt.outcome = FileAttempt::busy;
        attempt.holder = flock_holder(id);
        return attempt;
      }
    } catch (...) {
      ::close(fd);
      throw;
    }
    // The holder may have put another file at the name meanwhile (a restore): that one is
    // the database now.
    if (file_identity(path) != std::optional<FileIdentity>(id)) {
      ::close(fd);
      continue;
    }
    attempt.outcome = FileAttempt::locked;
    attempt.file = {id.device, id.inode, fd};
    return attempt;
  }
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
  // Declared before the guard: a hold's last owner must let it go outside the registry.
  std::shared_ptr<DataFolderLock> joined;
  std::shared_ptr<DataFolderLock> hold;
  std::unique_lock guard(registry_mutex());
  if (const auto id = file_identity(key)) {
    const auto known = registry().find(*id);
    if (known != registry().end()) {
      if (auto held = known->second.lock()) return held;
      // This process's last hold is being released this moment; its handle closes shortly.
      wait = std::max(wait, std::chrono::milliseconds(1000));
    }
  }
  fs::create_directories(key);
  const std::optional<FileIdentity> id = file_identity(key);
  if (!id) throw DataFolderUnlockable(key, "it cannot be read; one process per data folder cannot be guaranteed there");
  const fs::path lock_path = fs::path(key) / kDataFolderLockName;
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int error = errno;
    throw DataFolderUnlockable(key, "its lock file " + lock_path.string() + " cannot be opened (" + error_text(error) +
                                        "); one process per data folder cannot be guaranteed there");
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool folder_locked = false;
  FileAttempt database;
  try {
    for (;;) {
      std::string holder;
      if (!folder_locked) folder_locked = try_lock(fd, key);
      if (folder_locked) {
        // The folder is this process's now; its database may still be another folder's.
        database = try_lock_file(fs::path(key) / kDatabaseFileName, key);
        if (database.outcome != FileAttempt::busy) break;
        holder = database.holder;
      } else {
        holder = holder_note(fd);
      }
      if (std::chrono::steady_clock::now() >= deadline) throw DataFolderInUse(key, holder);
      guard.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      guard.lock();
      // Another thread of this process may have taken it meanwhile.
      const auto now_known = registry().find(*id);
      if (auto held = now_known != registry().end() ? now_known->second.lock() : nullptr; held && !folder_locked) {
        ::close(fd);
        return held;
      }
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  write_note(fd);
  hold.reset(new DataFolderLock(key, fd));
  if (database.outcome == FileAttempt::locked) hold->add(database.file);
  if (database.outcome == FileAttempt::held_here) {
    joined = std::move(database.hold);
    hold->joined_ = joined;
  }
  registry()[*id] = hold;
  if (database.outcome == FileAttempt::missing) {
    // A new store laid down through a symbolic link lands in another folder, which is held
    // too: a process that starts there meanwhile must not lay down the same file.
    const fs::path target = link_target(fs::path(key) / kDatabaseFileName).parent_path();
    if (target != fs::path(key) && file_identity(target)) {
      guard.unlock();
      const auto left =
          std::max(std::chrono::milliseconds(0),
                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      std::shared_ptr<DataFolderLock> there = take(target, left);
      std::lock_guard again(registry_mutex());
      hold->joined_ = std::move(there);
    }
  }
  return hold;
}

bool DataFolderLock::held_here(const fs::path& folder) {
  const auto id = file_identity(folder_key(folder));
  if (!id) return false;
  std::lock_guard guard(registry_mutex());
  const auto it = registry().find(*id);
  return it != registry().end() && !it->second.expired();
}

void DataFolderLock::cover_store(const fs::path& database_file) {
  std::error_code ec;
  const fs::path file = fs::absolute(database_file, ec);
  if (ec || file.filename() != kDatabaseFileName) return;
  const auto folder = file_identity(folder_key(file.parent_path()));
  if (!folder) return;
  std::shared_ptr<DataFolderLock> hold;
  std::shared_ptr<DataFolderLock> other;
  std::lock_guard guard(registry_mutex());
  const auto it = registry().find(*folder);
  if (it == registry().end() || !(hold = it->second.lock())) return;
  FileAttempt attempt = try_lock_file(hold->database(), hold->folder_.string());
  switch (attempt.outcome) {
    case FileAttempt::locked: hold->add(attempt.file); break;
    case FileAttempt::held_here:
      // Under another name by another hold of this process, which this one keeps.
      other = std::move(attempt.hold);
      if (other != hold && !hold->joined_) hold->joined_ = other;
      break;
    case FileAttempt::busy: throw DataFolderInUse(hold->folder_, attempt.holder);
    case FileAttempt::missing: break;
  }
}

void DataFolderLock::add(const LockedFile& file) {
  files_.push_back(file);
  locked_files()[FileIdentity{file.device, file.inode}] = weak_from_this();
}

void DataFolderLock::settle() {
  const std::optional<FileIdentity> now = file_identity(database());
  std::erase_if(files_, [&](const LockedFile& file) {
    const FileIdentity id{file.device, file.inode};
    if (now == id) return false;
    if (const auto it = locked_files().find(id); it != locked_files().end() && it->second.lock().get() == this) {
      locked_files().erase(it);
    }
    ::close(file.fd);
    return true;
  });
}

DataFolderLock::Replacing DataFolderLock::replacing(const fs::path& incoming) {
  return Replacing(shared_from_this(), incoming);
}

DataFolderLock::Replacing::Replacing(std::shared_ptr<DataFolderLock> hold, const fs::path& incoming)
    : hold_(std::move(hold)) {
  std::shared_ptr<DataFolderLock> other;  // let go outside the registry
  std::lock_guard guard(registry_mutex());
  FileAttempt attempt = try_lock_file(incoming, hold_->folder_.string());
  other = std::move(attempt.hold);
  switch (attempt.outcome) {
    case FileAttempt::locked: hold_->add(attempt.file); break;
    case FileAttempt::busy: throw DataFolderInUse(hold_->folder_, attempt.holder);
    case FileAttempt::missing:
      throw std::runtime_error("The file " + incoming.string() + " to put in place is missing");
    case FileAttempt::held_here: break;
  }
}

DataFolderLock::Replacing::~Replacing() {
  std::lock_guard guard(registry_mutex());
  hold_->settle();
}

DataFolderLock::~DataFolderLock() {
  std::lock_guard guard(registry_mutex());
  for (const LockedFile& file : files_) {
    const auto it = locked_files().find(FileIdentity{file.device, file.inode});
    if (it != locked_files().end() && it->second.expired()) locked_files().erase(it);
    ::close(file.fd);
  }
  // The note is cleared first: a file left without one means no holder.
  if (::ftruncate(fd_, 0) != 0) get_logger("utils.data_folder_lock")->debug("Could not clear the lock file");
  // Closing the only handle releases the lock.
  ::close(fd_);
}

}  // namespace nubelia
