// The database's frame: the file's path, connections, and the once-per-file schema start-up;
// the row helpers the stores share.
#include "services/storage/database.h"

#include "services/storage/database_file.h"
#include "services/storage/storage_records.h"
#include "services/storage/store_error.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <tuple>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include "utils/json.h"
#include "utils/logging.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;

// Files whose schema this process has brought up to date, by path and file identity, so
// that a file put in place of another at the same path is looked at again.
struct SchemaKey {
  std::string path;
  dev_t device;
  ino_t inode;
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

// One lock of a kind per file, by canonical path; never freed, so references stay valid.
template <class Lock>
Lock& lock_of_file(const std::string& canonical_path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<Lock>> registry;
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[canonical_path];
  if (!slot) slot = std::make_unique<Lock>();
  return *slot;
}

std::shared_timed_mutex& access_lock(const std::string& canonical_path) {
  return lock_of_file<std::shared_timed_mutex>(canonical_path);
}

int schema_cookie(SQLite::Database& db) { return db.execAndGet("PRAGMA schema_version").getInt(); }

std::string canonical_text(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : p.string();
}

std::optional<SchemaKey> schema_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return SchemaKey{canonical_text(path), st.st_dev, st.st_ino};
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
  const std::string canonical = canonical_text(path_);
  // A file first met in this process (or put in place since) is what an earlier version or
  // another program left: the start-up removes code it carries (triggers, views).
  const bool first_sight = std::none_of(schema_done().begin(), schema_done().end(),
                                        [&](const auto& entry) { return entry.first.path == canonical; });
  if (auto key = schema_key(path_)) {
    auto it = schema_done().find(*key);
    if (it != schema_done().end()) {
      auto db = connect();
      if (schema_cookie(db) == it->second) return;
    }
  }
  use_write_ahead_log(*this);
  init_database(first_sight);
  if (auto key = schema_key(path_)) {
    auto db = connect();
    schema_done()[*key] = schema_cookie(db);
  }
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

void Database::forget_schema_state(const std::string& db_path) {
  std::lock_guard lock(schema_mutex());
  const std::string path = canonical_text(db_path);
  std::erase_if(schema_done(), [&](const auto& entry) { return entry.first.path == path; });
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
}

SQLite::Database open_database(const std::string& path, int flags, int busy_timeout_ms) {
  SQLite::Database db(path, flags, busy_timeout_ms);
  harden_connection(db);
  return db;
}

Connection::Connection(std::shared_timed_mutex& access, const std::string& path, int busy_timeout_ms)
    : storage_detail::SharedAccess{std::shared_lock(access)},
      SQLite::Database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, busy_timeout_ms) {
  harden_connection(*this);
  // A committed record must survive a power cut: with the write-ahead log each commit
  // syncs the log once.
  exec("PRAGMA synchronous = FULL");
  // The log and its index stay beside the file between connections, emptied when the
  // last one closes, so that opening and reading never add or remove files in the folder
  // and a file put in place at the path never meets another file's log.
  int persist = 1;
  sqlite3_file_control(getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  exec("PRAGMA journal_size_limit = 0");
}

Connection::~Connection() {
  // A connection moved into a plain SQLite::Database went on without the lock.
  if (getHandle() == nullptr)
    get_logger("services.storage_service")->error("A database connection was moved out of its access lock");
}

Connection Database::connect() const { return connect_to(path_, busy_timeout_ms_); }

std::mutex& Database::append_queue(const std::string& path) { return lock_of_file<std::mutex>(canonical_text(path)); }

Connection Database::connect_to(const std::string& path, int busy_timeout_ms) try {
  return Connection(access_lock(canonical_text(path)), path, busy_timeout_ms);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

ExclusiveAccess Database::lock_exclusive(const std::string& path, std::chrono::milliseconds wait) {
  ExclusiveAccess held(access_lock(canonical_text(path)), std::defer_lock);
  if (!held.try_lock_for(wait)) {
    throw StoreError(StoreErrorCode::busy, "The database is in use; try again when other work has finished");
  }
  return held;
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
          db_ = std::make_unique<Connection>(access_lock(canonical_text(path_)), path_, busy_timeout_ms_);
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
