/*
 * Puts a SQLite VFS in front of the default one and logs, per path, each write and truncation with
 * the bytes it replaced. Changes reach the real file at once, and a successful sync drops that
 * path's log. cut() reopens the logged files by path, undoes the log and replays the changes it
 * keeps. It then sets `dead`, after which writes, truncations, syncs and deletes report success
 * and do nothing. One mutex covers the log and that flag, so a change falls wholly before or after
 * the cut.
 */
#include "support/power_cut.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace nubelia::test {
namespace {

// One change to a file not yet followed by a sync of it: what it overwrote, so it can be
// taken back, and what it wrote, so it can be made again.
struct Change {
  bool truncation = false;
  sqlite3_int64 offset = 0;  // a write's place; a truncation's new size
  std::string before;        // the bytes it replaced (up to the old end of the file)
  std::string after;         // a write's bytes
  sqlite3_int64 size_before = 0;
};

struct State {
  std::mutex mutex;
  // Keyed by path and not by open file: connections to the same file share one log in the order of
  // their changes, and changes made through a file closed since can still be lost.
  std::map<std::string, std::vector<Change>> unsynced;
  bool dead = false;
  int lost = 0;
};

State& state() {
  // Never destroyed, so a connection closed during static teardown still finds the mutex and the
  // log.
  static auto* s = new State;
  return *s;
}

sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs cut_vfs{};
sqlite3_io_methods cut_methods{};

// SQLite hands over raw memory and sees only `base`, which must stay first for the casts to hold.
// No constructor runs on that memory, so the path is a pointer made in cut_open and freed in
// cut_close. The real VFS's own file object lies right behind this struct.
struct CutFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::string* path;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CutFile*>(f)->real; }
const std::string& path_of(sqlite3_file* f) { return *reinterpret_cast<CutFile*>(f)->path; }

sqlite3_int64 size_of(sqlite3_file* real) {
  sqlite3_int64 size = 0;
  real->pMethods->xFileSize(real, &size);
  return size;
}

// The bytes of [offset, offset + amount) that the file holds now (fewer past its end).
std::string held(sqlite3_file* real, sqlite3_int64 offset, sqlite3_int64 amount, sqlite3_int64 size) {
  // In a file of 100 bytes, 50 asked for at 80 give the 20 up to the end; at 100 or beyond there
  // is nothing to save.
  const sqlite3_int64 end = std::min(offset + amount, size);
  if (end <= offset) return {};
  std::string bytes(static_cast<std::size_t>(end - offset), '\0');
  real->pMethods->xRead(real, bytes.data(), static_cast<int>(bytes.size()), offset);
  return bytes;
}

int cut_close(sqlite3_file* f) {
  auto* file = reinterpret_cast<CutFile*>(f);
  const int rc = file->real->pMethods ? file->real->pMethods->xClose(file->real) : SQLITE_OK;
  delete file->path;
  file->path = nullptr;
  return rc;
}

// Reads go on after a cut and return what cut() put back.
int cut_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  return real_of(f)->pMethods->xRead(real_of(f), out, amount, offset);
}

// Notes a change the file is about to take, what it replaces with it, and makes it; nothing
// once the power is off.
template <class Make>
int change_file(sqlite3_file* f, Change change, Make&& make) {
  State& s = state();
  // Held until the real change is made, so the log has the same order as the file's changes and
  // cut() cannot run between the note and the write.
  std::lock_guard guard(s.mutex);
  if (s.dead) return SQLITE_OK;
  sqlite3_file* real = real_of(f);
  change.size_before = size_of(real);
  // A truncation saves the tail it drops: from 8192 to 4096 bytes, that is 4096 to 8192. A write
  // of 100 bytes at 950 in a file of 1000 ends at 1050, but held() stops at 1000 and saves 50;
  // `size_before` lets the undo trim the rest.
  const sqlite3_int64 end =
      change.truncation ? change.size_before : change.offset + static_cast<sqlite3_int64>(change.after.size());
  change.before = held(real, change.offset, end - change.offset, change.size_before);
  s.unsynced[path_of(f)].push_back(std::move(change));
  return make(real);
}

int cut_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  Change change;
  change.offset = offset;
  change.after.assign(static_cast<const char*>(data), static_cast<std::size_t>(amount));
  return change_file(f, std::move(change),
                     [&](sqlite3_file* real) { return real->pMethods->xWrite(real, data, amount, offset); });
}

int cut_truncate(sqlite3_file* f, sqlite3_int64 size) {
  Change change;
  change.truncation = true;
  change.offset = size;
  return change_file(f, std::move(change), [&](sqlite3_file* real) { return real->pMethods->xTruncate(real, size); });
}

int cut_sync(sqlite3_file* f, int flags) {
  State& s = state();
  std::lock_guard guard(s.mutex);
  if (s.dead) return SQLITE_OK;
  const int rc = real_of(f)->pMethods->xSync(real_of(f), flags);
  // After a failed sync the changes stay in the log and can still be lost.
  if (rc == SQLITE_OK) s.unsynced.erase(path_of(f));
  return rc;
}

int cut_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int cut_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int cut_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int cut_check_lock(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int cut_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int cut_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int cut_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int cut_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int cut_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void cut_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int cut_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }

int cut_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<CutFile*>(f);
  // Room for the real file object comes from szOsFile, which the constructor sets to the size of
  // both.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->path = new std::string(name ? name : "");
  const int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out_flags);
  // A file that failed to open is closed by nobody but its methods' owner.
  file->base.pMethods = rc == SQLITE_OK ? &cut_methods : nullptr;
  // With null methods SQLite will not call xClose on this file, so the path has to be freed here.
  if (rc != SQLITE_OK) {
    delete file->path;
    file->path = nullptr;
  }
  return rc;
}

int cut_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  State& s = state();
  std::lock_guard guard(s.mutex);
  if (s.dead) return SQLITE_OK;
  // Without this, a new file of the same name would have the old file's changes undone on it. The
  // delete itself is not logged, so cut() does not bring the file back.
  s.unsynced.erase(name);
  return real_vfs->xDelete(real_vfs, name, sync_dir);
}

int cut_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int cut_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
int cut_randomness(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int cut_sleep(sqlite3_vfs*, int us) { return real_vfs->xSleep(real_vfs, us); }
int cut_current_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int cut_last_error(sqlite3_vfs*, int n, char* out) { return real_vfs->xGetLastError(real_vfs, n, out); }
int cut_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }

void write_at(int fd, const std::string& bytes, sqlite3_int64 offset) {
  // A short write counts as a failure too, since a half-restored file would match no state the
  // disk could have held.
  if (!bytes.empty() && ::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("power cut: a file could not be put back");
  }
}

void resize(int fd, sqlite3_int64 size) {
  if (::ftruncate(fd, size) != 0) throw std::runtime_error("power cut: a file could not be put back");
}

bool active = false;

}  // namespace

PowerCut::PowerCut() {
  if (active) throw std::logic_error("one power cut at a time");
  // Must come before the registration below, which makes the layer itself the default.
  real_vfs = sqlite3_vfs_find(nullptr);
  // Version 2 has the shared-memory calls that WAL needs but not xFetch and xUnfetch, so SQLite
  // reads through xRead and not through a memory map.
  cut_methods = sqlite3_io_methods{2,
                                   cut_close,
                                   cut_read,
                                   cut_write,
                                   cut_truncate,
                                   cut_sync,
                                   cut_file_size,
                                   cut_lock,
                                   cut_unlock,
                                   cut_check_lock,
                                   cut_file_control,
                                   cut_sector_size,
                                   cut_device,
                                   cut_shm_map,
                                   cut_shm_lock,
                                   cut_shm_barrier,
                                   cut_shm_unmap,
                                   nullptr,
                                   nullptr};
  // Copying keeps what the layer does not replace, such as the longest path length and the
  // extension loading calls.
  cut_vfs = *real_vfs;
  cut_vfs.iVersion = 2;
  cut_vfs.szOsFile = static_cast<int>(sizeof(CutFile)) + real_vfs->szOsFile;
  cut_vfs.pNext = nullptr;
  cut_vfs.zName = "nubelia-power-cut";
  cut_vfs.pAppData = nullptr;
  cut_vfs.xOpen = cut_open;
  cut_vfs.xDelete = cut_delete;
  cut_vfs.xAccess = cut_access;
  cut_vfs.xFullPathname = cut_full_pathname;
  cut_vfs.xRandomness = cut_randomness;
  cut_vfs.xSleep = cut_sleep;
  cut_vfs.xCurrentTime = cut_current_time;
  cut_vfs.xGetLastError = cut_last_error;
  cut_vfs.xCurrentTimeInt64 = cut_current_time64;
  // The 1 makes it the default, so connections that name no VFS pass through it.
  sqlite3_vfs_register(&cut_vfs, 1);
  active = true;
}

PowerCut::~PowerCut() {
  sqlite3_vfs_register(real_vfs, 1);
  sqlite3_vfs_unregister(&cut_vfs);
  State& s = state();
  std::lock_guard guard(s.mutex);
  s.unsynced.clear();
  s.dead = false;
  s.lost = 0;
  active = false;
}

void PowerCut::cut(std::optional<std::uint32_t> seed) {
  State& s = state();
  std::lock_guard guard(s.mutex);
  // The same seed over the same log keeps the same changes, as the generator's sequence is fixed
  // by the standard and the map walks the paths in order.
  std::mt19937 chance(seed.value_or(0));
  s.lost = 0;
  for (auto& [path, changes] : s.unsynced) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;  // removed since
    // Back to what the last sync left, newest change first...
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      // Newest first matters where changes overlap: if A became B and then C, undoing gives B,
      // then A. A truncation needs the length back before its tail is written; a write restores
      // the old bytes, then trims what it added.
      if (it->truncation) {
        resize(fd, it->size_before);
        write_at(fd, it->before, it->offset);
      } else {
        write_at(fd, it->before, it->offset);
        resize(fd, it->size_before);
      }
    }
    // ...then, with a seed, the changes the disk happened to hold, in their order.
    for (const Change& change : changes) {
      // With no seed the generator is not asked and every change is lost, truncations counted too.
      // With one, a later write can survive an earlier one: in an empty file, keeping 4096 to 8192
      // but losing 0 to 4096 leaves zeros in front.
      const bool kept = seed && chance() % 2 == 0;
      if (!kept) {
        ++s.lost;
        continue;
      }
      if (change.truncation) {
        resize(fd, change.offset);
      } else {
        write_at(fd, change.after, change.offset);
      }
    }
    ::close(fd);
  }
  s.unsynced.clear();
  s.dead = true;
}

// The count of lost writes is left alone, so lost_writes() still answers for the last cut.
void PowerCut::power_back() {
  State& s = state();
  std::lock_guard guard(s.mutex);
  s.unsynced.clear();
  s.dead = false;
}

int PowerCut::lost_writes() const {
  State& s = state();
  std::lock_guard guard(s.mutex);
  return s.lost;
}

}  // namespace nubelia::test
