#pragma once
// The database file invoices.db: its path, connections with a busy wait, the transaction
// helper, and the start-up sequence (missing tables, indexes and columns, local records
// marked "Local"), run once per process and file. Cheap to copy: every store keeps one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

namespace nubelia {

struct DataSetLocks;

// Every connection this application opens, to any file: schema code (triggers, views,
// defaults, indexes) runs no function that is not innocuous, and SQL cannot write the
// file's structure directly. Throws StoreError when the library refuses either setting.
void harden_connection(SQLite::Database& db);
// A plain connection on `path` with those settings (files other than the live store:
// chosen imports, archives, checks).
SQLite::Database open_database(const std::string& path, int flags, int busy_timeout_ms = 0);

namespace storage_detail {
// The file's access lock, the connections this process has open on it, and the read
// connections kept open between look-ups (defined in database.cpp).
class FileShare;
std::shared_timed_mutex& access_of(FileShare& file);
// Whether the file's log holds anything (frames, or a header of an earlier use).
bool log_has_pages(const std::string& db_path);
struct PooledDb;
// The file's access lock held shared by one connection. While a replacement of the file
// (split, restore, import) waits for the lock, a thread that holds no connection on the
// file waits before it takes one: the connections already open finish, none joins them,
// and the replacement runs between two issues instead of waiting out a steady stream of
// them. A thread already holding one goes on (its work would otherwise never end).
class SharedTurn {
 public:
  explicit SharedTurn(FileShare& file);
  ~SharedTurn();
  SharedTurn(const SharedTurn&) = delete;
  SharedTurn& operator=(const SharedTurn&) = delete;

 private:
  FileShare* file_;
  std::thread::id holder_;
  std::shared_lock<std::shared_timed_mutex> lock_;
};
// Taken before the connection opens and released after it closes (base order).
struct SharedAccess {
  FileShare* shared_file;
  SharedTurn turn;
  int busy_wait_ms;
};
// The ranges of days whose rows readers met without the columns an upgrade added written
// (Database::fill_days_first), for the fill of those columns to write first; one per file,
// never freed. A range is YYYY-MM-DD texts: its first day, then the first day after it.
struct FillWish {
  std::string first_day, end_day;
  // Where the fill has gone in the range: the rows up to this day and id are written.
  std::string after_day;
  std::int64_t after_id = 0;
};
struct FillWishes {
  std::mutex mutex;
  std::vector<FillWish> wanted;                              // the newest last
  std::vector<std::pair<std::string, std::string>> written;  // by this fill, whole
};
FillWishes& fill_wishes(const std::string& path);
}  // namespace storage_detail

// A connection that holds its file's access lock shared for its whole life, so that a
// replacement of the file (restore) waits for it and no connection outlives the old file.
// Keep it as it is (`auto db = database.connect();`): moving it into a plain
// SQLite::Database would drop the lock.
class Connection : private storage_detail::SharedAccess, public SQLite::Database {
 public:
  Connection(storage_detail::FileShare& file, const std::string& path, int busy_timeout_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// A read connection of this thread on the file, kept open between calls: a road of many
// small look-ups (issuing) opens the file once rather than once per look-up. It holds the
// file's access lock shared while in use, like a Connection, and goes back to its thread's
// place afterwards; no other thread ever uses it. An idle one is closed after kIdleClose,
// and whenever the file is taken exclusively (restore, import, split) or replaced, so it
// never outlives its file nor keeps the file open for long. Reads only (the connection
// refuses writes). Destroy the statements made on it first.
class PooledConnection {
 public:
  ~PooledConnection();
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  operator SQLite::Database&();  // NOLINT(google-explicit-constructor): used as one
  SQLite::Database* operator->() { return &static_cast<SQLite::Database&>(*this); }

  static constexpr std::chrono::milliseconds kIdleClose{1000};

 private:
  friend class Database;
  PooledConnection(storage_detail::FileShare& file, const std::string& path, int busy_timeout_ms);

  storage_detail::SharedTurn access_;
  storage_detail::FileShare* file_;
  std::string path_;
  std::unique_ptr<storage_detail::PooledDb> db_;
};

// Held by whoever replaces the database file: no connection to it is open meanwhile, and
// none opens until it is released.
using ExclusiveAccess = std::unique_lock<std::shared_timed_mutex>;

class Database;

// Statements on one connection, each prepared the first time its SQL is asked for and
// reused after: a batch of rows runs the same few statements thousands of times, and
// parsing them anew each time costs more than running them. Destroy it before its
// connection closes (a connection with statements left open does not close).
class PreparedStatements {
 public:
  explicit PreparedStatements(SQLite::Database& db) : db_(db) {}
  PreparedStatements(const PreparedStatements&) = delete;
  PreparedStatements& operator=(const PreparedStatements&) = delete;
  // The statement for `sql`, reset and with no values bound.
  SQLite::Statement& operator()(std::string_view sql);
  SQLite::Database& database() { return db_; }
  // Resets every statement, so none is left part-way through its rows.
  void reset_all() noexcept;

 private:
  SQLite::Database& db_;
  std::map<std::string, std::unique_ptr<SQLite::Statement>, std::less<>> statements_;
};

// Write transactions over many rows on one connection, each row in a savepoint of its
// own: a row that fails is undone alone and the rows around it are committed together.
// A transaction begins at the first row and is committed every kCommitRows rows or
// kCommitEvery, whichever comes first, so other writers (an issue) never wait out their
// busy timeout behind a long import. A failure that makes SQLite end the transaction (a
// full disk, an I/O error) undoes the rows since the last commit: lost() tells it, and
// committed() counts the rows stored before it.
class RowBatch {
 public:
  explicit RowBatch(const Database& database);
  ~RowBatch();  // rolls back what was not committed
  RowBatch(const RowBatch&) = delete;
  RowBatch& operator=(const RowBatch&) = delete;
  // Runs `work` on the batch's connection inside a savepoint; a throw undoes the row's
  // writes and is thrown on. Once lost, a row throws without running. The statements
  // `work` takes from `sql` stay prepared for the next rows.
  void row(const std::function<void(PreparedStatements& sql)>& work);
  bool lost() const { return lost_; }
  // Rows stored by the commits so far.
  int committed() const { return committed_rows_; }
  // Commits the rows since the last commit; throws when the commit fails (those rows are
  // not stored then). Nothing to do when no row is waiting or the batch is lost.
  void commit();

  static constexpr int kCommitRows = 1000;
  static constexpr std::chrono::milliseconds kCommitEvery{250};

 private:
  std::string path_;
  int busy_timeout_ms_;
  std::unique_ptr<Connection> db_;
  // Declared after db_, so they are finalized before it closes.
  std::optional<PreparedStatements> statements_;
  bool in_transaction_ = false;
  bool lost_ = false;
  int pending_rows_ = 0;    // rows released since the transaction began
  int committed_rows_ = 0;  // rows of the transactions committed
  std::chrono::steady_clock::time_point begun_;
};

class Database {
 public:
  // How long a statement waits for another connection's lock before failing busy.
  static constexpr int kBusyTimeoutMs = 5000;

  // The file at `path`, which the caller names (std::invalid_argument for an empty one; the
  // composition root names the file of its data folders, DataFolders::database_file). The file's folder is
  // created, and the start-up sequence runs unless it already ran in this process on the
  // same file with the same schema. The sequence writes, and so takes the write lock, only
  // when something is missing.
  explicit Database(const std::string& path, int busy_timeout_ms = kBusyTimeoutMs);

  const std::string& path() const { return path_; }
  int busy_timeout_ms() const { return busy_timeout_ms_; }

  // A new connection on the file with the busy wait; the caller owns and closes it. It
  // waits while the file is held exclusively (a restore in progress).
  Connection connect() const;
  // The same on any file path, without the start-up sequence (snapshots of the live file).
  static Connection connect_to(const std::string& path, int busy_timeout_ms = kBusyTimeoutMs);
  // This thread's read connection on the file, for the short look-ups of roads that run
  // often; it waits while the file is held exclusively, like connect().
  PooledConnection pooled() const;
  // Closes the idle read connections every thread keeps on the file, after waiting for it
  // to be free of exclusive holders; lock_exclusive does the same on its own. Where a
  // write's last connection closes, or a read connection is given back last, a log left
  // with pages is emptied into the file, so the file alone holds the store between calls.
  static void release_file(const std::string& path);
  // Where this process's chain appends to the file wait their turn before they ask SQLite
  // for the write lock. SQLite's busy wait is no queue: under load a writer can sleep past
  // its timeout while its siblings take the lock in turn, and an issue then fails. Waiting
  // here has no timeout; another process's writers still meet the busy wait.
  static std::mutex& append_queue(const std::string& path);
  // The locks and held names every caller on the file shares (data_set_locks.h); never freed.
  static DataSetLocks& data_set_locks(const std::string& path);
  // The file's access lock, exclusively: waits for every open connection to close, for at
  // most `wait`; throws StoreError (busy) when they do not. The idle read connections of
  // the file are closed then, and none kept from before is used again.
  static ExclusiveAccess lock_exclusive(const std::string& path, std::chrono::milliseconds wait);
  // Runs `work` on a new connection inside one transaction, committed when `work` returns
  // and rolled back when it throws.
  template <typename Work>
  auto in_transaction(Work&& work,
                      SQLite::TransactionBehavior behavior = SQLite::TransactionBehavior::IMMEDIATE) const {
    auto db = connect();
    SQLite::Transaction tx(db, behavior);
    if constexpr (std::is_void_v<decltype(work(db))>) {
      work(db);
      tx.commit();
    } else {
      auto result = work(db);
      tx.commit();
      return result;
    }
  }
  // Runs the start-up sequence on the file now, whether or not it ran before; triggers and
  // views in the file are removed.
  void init_database() const { init_database(true); }
  // What the start-up sequence leaves for after the store answers, for the start-up thread:
  // the log its own writes left (emptied into the file now, off the first answers' path),
  // the invoices' indexes an upgrade added to a file that held the table (each built in a
  // transaction of its own; one a kill interrupts is built again by the next call), the
  // planner's statistics when they are missing or stale, then the values of the
  // columns an upgrade added, written from each row's stored data in transactions of
  // kFillBatchRows row ids that also note how far they went (a kill loses at most the one
  // running; the next call goes on from there). Until a row's value is written its readers
  // take it from the row's document. `go_on`, asked before each step, stops the work when
  // it answers false. Returns whether everything is done; a failure is logged and left
  // for the next start.
  // A range of days goes first when a reader asks for it (fill_days_first).
  bool finish_upgrades(const std::function<bool()>& go_on = {}) const;
  // A reader met rows issued from `first_day` up to `end_day` (YYYY-MM-DD, the day after the
  // last) whose added columns are not written yet, and read their documents instead: the
  // fill under way writes those rows next, so the period's next read takes their copies.
  // Nothing else changes; without a fill under way it is forgotten when the next one ends.
  void fill_days_first(const std::string& first_day, const std::string& end_day) const;
  static constexpr int kFillBatchRows = 1000;
  // Empties the log the start-up sequence left (keep_log_for_start_up) into the file now,
  // unless a reader elsewhere holds it (then the last close does), and lets reads empty it
  // again; nothing to do when none is kept. Also at shutdown, for a start whose start-up
  // thread did not get that far.
  void empty_kept_log() const;
  // Makes the next construction on that path run the start-up sequence again. A file put
  // in place at the path is normally noticed on its own (other file, other schema); code
  // that replaces the file (restore, import) may call this to be sure.
  static void forget_schema_state(const std::string& db_path);

 private:
  // Without `remove_foreign_code`, triggers and views stay: the file was started in this
  // process before and changed since (by this application, or by another program that
  // meant to), so only the missing layout is added.
  void init_database(bool remove_foreign_code) const;
  // The start-up sequence's writes to a file that held a store stay in the log, `db` (the
  // sequence's connection) closing without its checkpoint: emptying the log flushes the
  // whole file, and on a file just copied that waits for every page of the copy. Until a
  // write or empty_kept_log, reads leave the log as it is (the file with its log is the
  // store; every replacement of the file empties the log into it first).
  void keep_log_for_start_up(SQLite::Database& db) const;

  std::string path_;
  int busy_timeout_ms_;
};

}  // namespace nubelia
