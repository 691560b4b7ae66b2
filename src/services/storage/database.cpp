// The database's frame: the file's path, connections, and the once-per-file schema start-up;
// the row helpers the stores share.
#include "services/storage/database.h"

#include "services/storage/data_set_locks.h"
#include "services/storage/database_file.h"
#include "services/storage/storage_records.h"
#include "services/storage/store_error.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include "utils/data_folder_lock.h"
#include "utils/file_names.h"
#include "utils/json.h"
#include "utils/logging.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;

// Files whose schema this process has brought up to date, by path and file identity, so
// that a file put in place of another at the same path is looked at again.
struct SchemaKey {
  std::string path;
  std::uint64_t device;
  std::uint64_t inode;
  auto operator<=>(const SchemaKey&) const = default;
};

std::mutex& schema_mutex() {
  static std::mutex m;
  return m;
}

// The file's schema cookie after the start-up: a file replaced in place (even one that
// reuses the inode) or altered by another program shows another cookie.
std::map<SchemaKey, int>& schema_done() {
  static std::map<SchemaKey, int> done;
  return done;
}

// One lock of a kind per file, by its name in store_key; never freed, so references stay valid
// (also while the process exits: the thread that closes idle connections may still run).
template <class Lock>
Lock& lock_of_file(const std::string& key) {
  static auto* registry_mutex = new std::mutex;
  static auto* registry = new std::map<std::string, std::unique_ptr<Lock>>;
  std::lock_guard guard(*registry_mutex);
  auto& slot = (*registry)[key];
  if (!slot) slot = std::make_unique<Lock>();
  return *slot;
}

int schema_cookie(SQLite::Database& db) { return db.execAndGet("PRAGMA schema_version").getInt(); }

// The settings of every connection to the live store.
void prepare_store_connection(SQLite::Database& db) {
  harden_connection(db);
  // A committed record must survive a power cut: with the write-ahead log each commit
  // syncs the log once.
  db.exec("PRAGMA synchronous = FULL");
  // The log and its index stay beside the file between connections, emptied when the
  // last one closes, so that opening and reading never add or remove files in the folder
  // and a file put in place at the path never meets another file's log.
  int persist = 1;
  sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  db.exec("PRAGMA journal_size_limit = 0");
}

// The one name under which this process keeps its state of a file (access lock,
// connections, append queue, data-set locks, schema) and opens it: callers on one file
// exclude each other however they reached it, and SQLite, which names the file's log and
// index after the path it opened, keeps one of each.
std::string store_key(const std::string& path) { return process_name_of_file(path); }

std::optional<SchemaKey> schema_key(const std::string& path) {
  const auto id = file_identity(path);
  if (!id) return std::nullopt;
  return SchemaKey{store_key(path), id->device, id->inode};
}

// A number of this thread's own, never given to another thread (thread ids are reused).
std::uint64_t thread_serial() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t serial = next.fetch_add(1);
  return serial;
}

void use_write_ahead_log(const Database& database) {
  // The mode is kept in the file: once set it serves every later connection. A file held
  // by another program at this moment stays in its mode, which works as well, more slowly.
  try {
    auto db = database.connect();
    const std::string mode = db.execAndGet("PRAGMA journal_mode = WAL").getString();
    if (mode != "wal") {
      get_logger("services.storage_service")->warn("The database keeps its journal mode {}", mode);
    }
  } catch (const SQLite::Exception& e) {
    get_logger("services.storage_service")->warn("Could not switch the database to write-ahead logging: {}", e.what());
  }
}

}  // namespace

namespace storage_detail {

bool log_has_pages(const std::string& db_path) {
  struct stat st {};
  return ::stat((db_path + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

struct PooledDb {
  PooledDb(const std::string& path, int busy_timeout_ms)
      : db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, busy_timeout_ms), busy_wait_ms(busy_timeout_ms) {
    prepare_store_connection(db);
    // Kept for reading: a write through it would leave pages in the log behind an idle
    // connection.
    db.exec("PRAGMA query_only = 1");
    file = file_identity(path);
  }
  SQLite::Database db;
  int busy_wait_ms;
  std::optional<FileIdentity> file;  // at the path when it opened
  std::uint64_t generation = 0;      // the file's generation when it opened
  std::chrono::steady_clock::time_point idle_since;
};

class FileShare {
 public:
  FileShare();
  FileShare(const FileShare&) = delete;
  FileShare& operator=(const FileShare&) = delete;

  std::shared_timed_mutex access;
  std::mutex mutex;  // guards the members below
  // Connections of this process open on the file and in use (idle read connections not
  // counted).
  int active = 0;
  // Raised whenever the file is released (taken exclusively, put in place anew): a read
  // connection of an earlier generation is closed rather than used again.
  std::uint64_t generation = 0;
  // The idle read connections, by the thread that keeps each.
  std::map<std::uint64_t, std::unique_ptr<PooledDb>> idle;
  // Set while the start-up sequence's own writes stay in the log (Database::keep_log_for_
  // start_up): emptying them flushes the whole file, which a fresh copy makes long, so a
  // read neither empties the log nor closes with the log's checkpoint until a write (whose
  // own pages go to the file as ever) or the start-up thread lets it go.
  std::atomic<bool> log_kept{false};
  // Replacements waiting for the access lock exclusively, and the threads holding it shared
  // with how many turns each; new turns wait on `turns_open` while any replacement waits.
  int replacements_waiting = 0;
  std::map<std::thread::id, int> holders;
  std::condition_variable turns_open;
};

// A turn waits this long at most for a replacement to take the file: past it, the work in
// progress is itself waiting for this thread (a lock this thread holds), and the replacement
// would only fail at its own deadline while everything else stood still.
constexpr std::chrono::seconds kTurnWait{2};

SharedTurn::SharedTurn(FileShare& file) : file_(&file), holder_(std::this_thread::get_id()) {
  {
    std::unique_lock guard(file.mutex);
    if (file.holders.find(holder_) == file.holders.end()) {
      file.turns_open.wait_for(guard, kTurnWait, [&] { return file.replacements_waiting == 0; });
    }
  }
  lock_ = std::shared_lock(file.access);
  std::lock_guard guard(file.mutex);
  ++file.holders[holder_];
}

SharedTurn::~SharedTurn() {
  lock_.unlock();
  std::lock_guard guard(file_->mutex);
  if (auto it = file_->holders.find(holder_); it != file_->holders.end() && --it->second == 0) {
    file_->holders.erase(it);
  }
}

std::shared_timed_mutex& access_of(FileShare& file) { return file.access; }

}  // namespace storage_detail

namespace {

using storage_detail::FileShare;
using storage_detail::PooledDb;

// Closes a read connection. One whose file is no longer at the path closes without its
// closing checkpoint: the log and index it would empty may be the new file's by now (same
// names). So does one while the file's log is kept.
void close_pooled(std::unique_ptr<PooledDb> db, const FileShare& file) {
  if (!db) return;
  if (file.log_kept || db->file != file_identity(db->db.getFilename())) {
    sqlite3_db_config(db->db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  db.reset();
}

void close_all(std::vector<std::unique_ptr<PooledDb>>& closing, const FileShare& file) {
  for (auto& db : closing) close_pooled(std::move(db), file);
  closing.clear();
}

// The idle read connections of `file`, taken out of it (under its mutex).
std::vector<std::unique_ptr<PooledDb>> take_idle(FileShare& file) {
  std::vector<std::unique_ptr<PooledDb>> out;
  for (auto& [thread, db] : file.idle) out.push_back(std::move(db));
  file.idle.clear();
  return out;
}

// Closes every idle read connection of the file and retires the ones in use; the caller
// holds the file's access lock (shared or exclusive), so no replacement runs meanwhile.
void release_idle(FileShare& file) {
  std::vector<std::unique_ptr<PooledDb>> closing;
  {
    std::lock_guard guard(file.mutex);
    ++file.generation;
    closing = take_idle(file);
  }
  close_all(closing, file);
}

// The thread that closes read connections left idle for PooledConnection::kIdleClose, so
// that a quiet application keeps no file open. It runs while some are idle.
struct IdleCloser {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<FileShare*> files;
  bool running = false;
  bool added = false;  // a connection went idle since the last look
};

IdleCloser& idle_closer() {
  static auto* closer = new IdleCloser;  // never freed: its thread may run while the process exits
  return *closer;
}

// Closes the expired ones (all with `everything`) and answers when the next one expires.
std::chrono::steady_clock::time_point close_expired(const std::vector<FileShare*>& files, bool everything) {
  auto next = std::chrono::steady_clock::time_point::max();
  const auto now = std::chrono::steady_clock::now();
  for (FileShare* file : files) {
    // A file held exclusively is being released or replaced by its holder.
    std::shared_lock access(file->access, std::try_to_lock);
    std::vector<std::unique_ptr<PooledDb>> closing;
    {
      std::lock_guard guard(file->mutex);
      for (auto it = file->idle.begin(); it != file->idle.end();) {
        const auto due = it->second->idle_since + PooledConnection::kIdleClose;
        if (access.owns_lock() && (everything || due <= now)) {
          closing.push_back(std::move(it->second));
          it = file->idle.erase(it);
        } else {
          next = std::min(next, access.owns_lock() ? due : now + PooledConnection::kIdleClose / 4);
          ++it;
        }
      }
    }
    close_all(closing, *file);
  }
  return next;
}

void run_idle_closer() {
  IdleCloser& closer = idle_closer();
  std::unique_lock lock(closer.mutex);
  for (;;) {
    closer.added = false;
    const std::vector<FileShare*> files = closer.files;
    lock.unlock();
    const auto next = close_expired(files, false);
    lock.lock();
    if (next == std::chrono::steady_clock::time_point::max()) {
      if (closer.added) continue;
      closer.running = false;
      return;
    }
    closer.wake.wait_until(lock, next);
  }
}

// At exit every idle connection closes, the last one emptying the log as ever.
void close_idle_at_exit() {
  std::vector<FileShare*> files;
  {
    std::lock_guard guard(idle_closer().mutex);
    files = idle_closer().files;
  }
  close_expired(files, true);
}

void wake_idle_closer() {
  IdleCloser& closer = idle_closer();
  std::lock_guard guard(closer.mutex);
  // A running closer wakes for the earliest expiry, which a connection idle from now is
  // not; it looks again before it stops.
  closer.added = true;
  if (closer.running) return;
  static const bool at_exit = [] { return std::atexit(close_idle_at_exit) == 0; }();
  (void)at_exit;
  try {
    std::thread(run_idle_closer).detach();
    closer.running = true;
  } catch (const std::system_error& e) {
    // Without the thread the idle connections close when the file is next released.
    get_logger("services.storage_service")->warn("Could not start closing idle connections: {}", e.what());
  }
}

// Before a connection in use is released: when it is the only one of the process on the
// file and an idle read connection (or itself, kept idle) would keep its close from being
// the last, it empties the log into the file as that close would. It waits for no other
// reader: a reader elsewhere (another process) leaves the log to the last close, as ever.
void empty_log_if_alone(FileShare& file, SQLite::Database& db, int busy_timeout_ms, bool stays_open) {
  if (file.log_kept) return;
  bool alone = false;
  {
    std::lock_guard guard(file.mutex);
    alone = file.active == 1 && (stays_open || !file.idle.empty());
  }
  if (!alone || !storage_detail::log_has_pages(db.getFilename())) return;
  sqlite3_busy_timeout(db.getHandle(), 0);
  sqlite3_wal_checkpoint_v2(db.getHandle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db.getHandle(), busy_timeout_ms);
}

// Counts a released connection out (under the file's mutex). When it was the last one and
// the log has pages again (a write came between), the idle connections are taken for
// closing, so that the last close empties the log.
std::vector<std::unique_ptr<PooledDb>> count_out(FileShare& file, const std::string& db_path) {
  --file.active;
  if (file.active == 0 && !file.idle.empty() && !file.log_kept && storage_detail::log_has_pages(db_path))
    return take_idle(file);
  return {};
}

FileShare& file_share(const std::string& key) { return lock_of_file<FileShare>(key); }

}  // namespace

storage_detail::FileShare::FileShare() {
  IdleCloser& closer = idle_closer();
  std::lock_guard guard(closer.mutex);
  closer.files.push_back(this);
}

Database::Database(const std::string& path, int busy_timeout_ms) try : path_(path), busy_timeout_ms_(busy_timeout_ms) {
  // SQLite would open a private temporary store for an empty name: records written there
  // would be lost with the connection.
  if (path_.empty()) throw std::invalid_argument("the database needs the path of its file");
  fs::path parent = fs::path(path_).parent_path();
  if (!parent.empty()) fs::create_directories(parent);

  // The start-up takes the write lock when it has work to do; running it at every
  // construction would make concurrent writers wait or fail, so it runs once per file.
  std::lock_guard lock(schema_mutex());
  // SQLite would take an empty or foreign file for a new store and write over it. Looked at
  // under the lock: a new file is empty until a construction beside this one has written its
  // first page.
  if (const DatabaseFileFault fault = database_file_fault(path_); fault != DatabaseFileFault::none) {
    throw StoreError(StoreErrorCode::corrupt, database_file_fault_text(path_, fault));
  }
  const std::string canonical = store_key(path_);
  // A file first met in this process (or put in place since) is what an earlier version or
  // another program left: the start-up removes code it carries (triggers, views).
  const bool first_sight = std::none_of(schema_done().begin(), schema_done().end(),
                                        [&](const auto& entry) { return entry.first.path == canonical; });
  if (auto key = schema_key(path_)) {
    auto it = schema_done().find(*key);
    if (it != schema_done().end()) {
      auto db = connect();
      if (schema_cookie(db) == it->second) {
        DataFolderLock::cover_store(path_);
        return;
      }
    }
  }
  use_write_ahead_log(*this);
  init_database(first_sight);
  if (auto key = schema_key(path_)) {
    auto db = connect();
    schema_done()[*key] = schema_cookie(db);
  }
  // A new store's file exists only from here: the data folder's hold locks it now.
  DataFolderLock::cover_store(path_);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

void Database::forget_schema_state(const std::string& db_path) {
  std::lock_guard lock(schema_mutex());
  const std::string path = store_key(db_path);
  std::erase_if(schema_done(), [&](const auto& entry) { return entry.first.path == path; });
  // Read connections kept from before are not used again.
  FileShare& file = file_share(path);
  std::lock_guard guard(file.mutex);
  ++file.generation;
}

void harden_connection(SQLite::Database& db) {
  const auto set = [&](int option, int value, const char* what) {
    int now = -1;
    if (sqlite3_db_config(db.getHandle(), option, value, &now) != SQLITE_OK || now != value) {
      throw StoreError(StoreErrorCode::other, std::string("The database connection refused ") + what);
    }
  };
  set(SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, "to distrust its schema");
  set(SQLITE_DBCONFIG_DEFENSIVE, 1, "its defensive mode");
  // A row that INSERT OR REPLACE puts out goes through the delete triggers as any deleted
  // row does, so the invoices' kept row count stays their number.
  db.exec("PRAGMA recursive_triggers = ON");
}

SQLite::Database open_database(const std::string& path, int flags, int busy_timeout_ms) {
  SQLite::Database db(path, flags, busy_timeout_ms);
  harden_connection(db);
  return db;
}

Connection::Connection(storage_detail::FileShare& file, const std::string& path, int busy_timeout_ms)
    : storage_detail::SharedAccess{&file, storage_detail::SharedTurn(file), busy_timeout_ms},
      SQLite::Database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, busy_timeout_ms) {
  prepare_store_connection(*this);
  std::lock_guard guard(file.mutex);
  ++file.active;
}

Connection::~Connection() {
  // A connection moved into a plain SQLite::Database went on without the lock.
  if (getHandle() == nullptr) {
    get_logger("services.storage_service")->error("A database connection was moved out of its access lock");
  } else {
    int no_checkpoint = 0;
    sqlite3_db_config(getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, -1, &no_checkpoint);
    // A write's pages go to the file as ever, and the log with them.
    if (no_checkpoint == 0 && sqlite3_total_changes(getHandle()) > 0) shared_file->log_kept = false;
    if (shared_file->log_kept) sqlite3_db_config(getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    empty_log_if_alone(*shared_file, *this, busy_wait_ms, false);
  }
  std::vector<std::unique_ptr<PooledDb>> closing;
  {
    std::lock_guard guard(shared_file->mutex);
    closing = count_out(*shared_file, getFilename());
  }
  // Before this connection closes, so that its close is the last one.
  close_all(closing, *shared_file);
}

Connection Database::connect() const { return connect_to(path_, busy_timeout_ms_); }

PooledConnection Database::pooled() const try {
  const std::string key = store_key(path_);
  return PooledConnection(file_share(key), key, busy_timeout_ms_);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

PooledConnection::PooledConnection(storage_detail::FileShare& file, const std::string& path, int busy_timeout_ms)
    : access_(file), file_(&file), path_(path) {
  const std::optional<FileIdentity> now = file_identity(path);
  std::unique_ptr<PooledDb> stale;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(file.mutex);
    ++file.active;
    generation = file.generation;
    if (auto it = file.idle.find(thread_serial()); it != file.idle.end()) {
      // A file put at the path by other means than this process's replacements (another
      // program, a test) is met on a connection of its own.
      (it->second->generation == generation && it->second->file && it->second->file == now ? db_ : stale) =
          std::move(it->second);
      file.idle.erase(it);
    }
  }
  close_pooled(std::move(stale), file);
  if (db_) return;
  try {
    db_ = std::make_unique<PooledDb>(path, busy_timeout_ms);
    db_->generation = generation;
  } catch (...) {
    std::vector<std::unique_ptr<PooledDb>> closing;
    {
      std::lock_guard guard(file.mutex);
      closing = count_out(file, path);
    }
    close_all(closing, file);
    throw;
  }
}

PooledConnection::operator SQLite::Database&() { return db_->db; }

PooledConnection::~PooledConnection() {
  // A connection left in a transaction is closed, which rolls it back.
  const bool reusable = sqlite3_get_autocommit(db_->db.getHandle()) != 0;
  if (reusable) empty_log_if_alone(*file_, db_->db, db_->busy_wait_ms, true);
  std::vector<std::unique_ptr<PooledDb>> closing;
  bool kept = false;
  {
    std::lock_guard guard(file_->mutex);
    closing = count_out(*file_, path_);
    const std::uint64_t serial = thread_serial();
    if (closing.empty() && !(file_->active == 0 && !file_->log_kept && storage_detail::log_has_pages(path_)) &&
        reusable && db_->generation == file_->generation && file_->idle.find(serial) == file_->idle.end()) {
      db_->idle_since = std::chrono::steady_clock::now();
      file_->idle[serial] = std::move(db_);
      kept = true;
    }
  }
  // Closed while the access lock is still held (members go in reverse order).
  close_all(closing, *file_);
  close_pooled(std::move(db_), *file_);
  if (kept) wake_idle_closer();
}

std::mutex& Database::append_queue(const std::string& path) { return lock_of_file<std::mutex>(store_key(path)); }

storage_detail::FillWishes& storage_detail::fill_wishes(const std::string& path) {
  return lock_of_file<FillWishes>(store_key(path));
}

DataSetLocks& Database::data_set_locks(const std::string& path) { return lock_of_file<DataSetLocks>(store_key(path)); }

Connection Database::connect_to(const std::string& path, int busy_timeout_ms) try {
  const std::string key = store_key(path);
  return Connection(file_share(key), key, busy_timeout_ms);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

ExclusiveAccess Database::lock_exclusive(const std::string& path, std::chrono::milliseconds wait) {
  FileShare& file = file_share(store_key(path));
  ExclusiveAccess held(file.access, std::defer_lock);
  {
    std::lock_guard guard(file.mutex);
    ++file.replacements_waiting;
  }
  const bool taken = held.try_lock_for(wait);
  {
    std::lock_guard guard(file.mutex);
    --file.replacements_waiting;
  }
  file.turns_open.notify_all();
  if (!taken) {
    throw StoreError(StoreErrorCode::busy, "The database is in use; try again when other work has finished");
  }
  // No connection is in use now; the idle ones go, so none reads the file that replaces
  // this one through what it kept of the old (its log index, its locks).
  release_idle(file);
  return held;
}

void Database::keep_log_for_start_up(SQLite::Database& db) const {
  file_share(store_key(path_)).log_kept = true;
  sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void Database::empty_kept_log() const {
  if (!file_share(store_key(path_)).log_kept.exchange(false) || !storage_detail::log_has_pages(path_)) return;
  auto db = connect();
  // A reader elsewhere leaves it to the last close, as ever.
  sqlite3_busy_timeout(db.getHandle(), 0);
  sqlite3_wal_checkpoint_v2(db.getHandle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db.getHandle(), busy_timeout_ms_);
}

void Database::release_file(const std::string& path) {
  FileShare& file = file_share(store_key(path));
  std::shared_lock access(file.access);
  release_idle(file);
}

SQLite::Statement& PreparedStatements::operator()(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    it = statements_.emplace(std::string(sql), std::make_unique<SQLite::Statement>(db_, std::string(sql))).first;
  } else {
    // A statement whose last run failed reports that failure again on reset; the new run
    // is what counts.
    it->second->tryReset();
    it->second->clearBindings();
  }
  return *it->second;
}

void PreparedStatements::reset_all() noexcept {
  for (auto& [sql, statement] : statements_) statement->tryReset();
}

RowBatch::RowBatch(const Database& database) : path_(database.path()), busy_timeout_ms_(database.busy_timeout_ms()) {}

RowBatch::~RowBatch() {
  if (!db_ || !in_transaction_ || sqlite3_get_autocommit(db_->getHandle()) != 0) return;
  statements_->reset_all();
  try {
    db_->exec("ROLLBACK");
  } catch (const SQLite::Exception& e) {
    get_logger("services.storage_service")->warn("Rolling back a batch of rows failed: {}", e.what());
  }
}

void RowBatch::row(const std::function<void(PreparedStatements& sql)>& work) {
  if (lost_) throw StoreError(StoreErrorCode::other, "An earlier failure ended the transaction of these rows");
  try {
    if (!in_transaction_) {
      try {
        if (!db_) {
          const std::string key = store_key(path_);
          db_ = std::make_unique<Connection>(file_share(key), key, busy_timeout_ms_);
          statements_.emplace(*db_);
        }
        db_->exec("BEGIN IMMEDIATE");
      } catch (...) {
        lost_ = true;
        throw;
      }
      in_transaction_ = true;
      begun_ = std::chrono::steady_clock::now();
    }
    (*statements_)("SAVEPOINT batch_row").exec();
  } catch (const SQLite::Exception& e) {
    throw StoreError(e);
  }
  try {
    work(*statements_);
    // No statement of the row stays part-way through its rows past the row's end.
    statements_->reset_all();
    (*statements_)("RELEASE batch_row").exec();
  } catch (...) {
    statements_->reset_all();
    // SQLite ends the whole transaction on some failures; then the rows since the last
    // commit are undone.
    if (sqlite3_get_autocommit(db_->getHandle()) != 0) {
      lost_ = true;
      in_transaction_ = false;
      throw;
    }
    try {
      (*statements_)("ROLLBACK TO batch_row").exec();
      (*statements_)("RELEASE batch_row").exec();
    } catch (const SQLite::Exception&) {
      lost_ = true;
    }
    throw;
  }
  ++pending_rows_;
  if (pending_rows_ >= kCommitRows || std::chrono::steady_clock::now() - begun_ >= kCommitEvery) commit();
}

void RowBatch::commit() {
  if (!db_ || lost_ || !in_transaction_) return;
  try {
    db_->exec("COMMIT");
  } catch (const SQLite::Exception& e) {
    // The rows since the last commit are not stored; the connection ends the transaction.
    lost_ = true;
    if (sqlite3_get_autocommit(db_->getHandle()) == 0) {
      try {
        db_->exec("ROLLBACK");
      } catch (const SQLite::Exception&) {
        // Closing the connection rolls it back.
      }
    }
    in_transaction_ = false;
    throw StoreError(e);
  }
  in_transaction_ = false;
  committed_rows_ += pending_rows_;
  pending_rows_ = 0;
}

Json SeriesSummary::to_dict() const {
  Json out = Json::object();
  out["series"] = series;
  out["last_number"] = last_number;
  out["last_hash"] = last_hash;
  out["last_invoice"] = last_invoice;
  out["last_date"] = last_date;
  out["invoice_count"] = invoice_count;
  return out;
}

namespace storage_detail {

Json column_value(const SQLite::Column& column) {
  if (column.isNull()) return nullptr;
  if (column.isInteger()) return column.getInt64();
  if (column.isFloat()) return column.getDouble();
  return column.getString();
}

std::string column_text(const SQLite::Column& column) { return column.isNull() ? std::string() : column.getString(); }

std::optional<std::string> column_optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

Json decode_record(const std::string& text) { return Json::parse(text); }

std::int64_t upserted_row_id(SQLite::Database& db, const char* select_id, const std::string& key) {
  PreparedStatements sql(db);
  return upserted_row_id(sql, select_id, key);
}

std::int64_t upserted_row_id(PreparedStatements& sql, const char* select_id, const std::string& key) {
  SQLite::Statement& q = sql(select_id);
  q.bind(1, key);
  q.executeStep();
  const std::int64_t id = q.getColumn(0).getInt64();
  q.tryReset();
  return id;
}

std::string pad_number(long long value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06lld", value);
  return buf;
}

}  // namespace storage_detail
}  // namespace nubelia
