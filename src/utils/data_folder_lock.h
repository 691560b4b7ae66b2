#pragma once
// One process per data folder: whoever changes the files of a data folder (the application,
// and its import, restore and split) holds an advisory lock on `.nubelia.lock` inside it,
// and one on the folder's database file itself, so that a second folder whose database is
// the same file under another name (a hard link, a symbolic link, a bind mount) is refused
// as well. The kernel drops the locks when the holder ends, however it ends, so a killed
// process never blocks the next start. Holds inside one process share their locks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nubelia {

inline constexpr const char* kDataFolderLockName = ".nubelia.lock";
// The database file of a data folder.
inline constexpr const char* kDatabaseFileName = "invoices.db";

// A data folder that this process may not work on; the text names it and says why.
class DataFolderRefused : public std::runtime_error {
 public:
  DataFolderRefused(std::filesystem::path folder, const std::string& text)
      : std::runtime_error(text), folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Another process holds the folder, or the database file under another name.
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

class DataFolderLock : public std::enable_shared_from_this<DataFolderLock> {
 public:
  // Takes the folder's lock (creating the folder and the lock file when missing) and the
  // lock of its database file when there is one, or joins this process's hold on either
  // (the folder by its identity, so every path to it meets the same hold). While another
  // process holds one of them, tries again until `wait` has passed, then throws
  // DataFolderInUse. Throws DataFolderUnlockable when a lock file cannot be opened or the
  // file system refuses to lock it.
  static std::shared_ptr<DataFolderLock> take(const std::filesystem::path& folder,
                                              std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Whether this process holds the folder now.
  static bool held_here(const std::filesystem::path& folder);
  // Called once the store has laid down or opened `database_file`: when it is the database
  // of a folder this process holds, the hold locks the file too (a new store has no file
  // to lock when the folder is taken). Throws DataFolderInUse when another process holds
  // that file already.
  static void cover_store(const std::filesystem::path& database_file);

  // Held by whoever puts a file in the database file's place (restore, import, split): the
  // incoming file is locked before it takes the name, so a process that waits for the
  // database never gets it in between, and when this ends only the file then at the
  // database's name stays locked. End it with no connection of this process open on the
  // file it replaced (closing a descriptor drops this process's record locks on the file).
  class Replacing {
   public:
    ~Replacing();
    Replacing(const Replacing&) = delete;
    Replacing& operator=(const Replacing&) = delete;

   private:
    friend class DataFolderLock;
    Replacing(std::shared_ptr<DataFolderLock> hold, const std::filesystem::path& incoming);
    std::shared_ptr<DataFolderLock> hold_;
  };
  // Throws DataFolderInUse or DataFolderUnlockable when the incoming file cannot be locked.
  [[nodiscard]] Replacing replacing(const std::filesystem::path& incoming);

  // Closes the lock files. Closing a descriptor of the database file drops the record locks
  // SQLite holds on it in this process, so the application keeps its hold for its whole life
  // and the other holders let theirs go once their connections have closed.
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // A file this hold has locked, by device and inode.
  struct LockedFile {
    std::uint64_t device;
    std::uint64_t inode;
    int fd;
  };

 private:
  DataFolderLock(std::filesystem::path folder, int fd) : folder_(std::move(folder)), fd_(fd) {}
  void add(const LockedFile& file);
  // Keeps only the file now at the database's name locked (the caller holds the registry).
  void settle();
  std::filesystem::path database() const { return folder_ / kDatabaseFileName; }

  std::filesystem::path folder_;
  int fd_;
  std::vector<LockedFile> files_;  // the database file, and during a replacement the incoming one
  // This process's hold that locks the database file under another name.
  std::shared_ptr<DataFolderLock> joined_;
};

}  // namespace nubelia
