#pragma once
// Putting another file in the live database's place: the checks that tell this
// application's database from any other file, the owner-only temporary file beside the
// live one, numbered copies that never overwrite, and the side files that must go with
// the old file. The caller holds Database::lock_exclusive around the replacement.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/storage/invoice_table.h"
#include "utils/atomic_file.h"
#include "utils/json.h"

namespace SQLite {  // NOLINT(readability-identifier-naming): the library's own namespace
class Database;
}

namespace nubelia {

// Marks of the work files that replacements write beside the live file: "." + its name +
// the mark + six characters of mkstemp (and the side files SQLite adds to them).
inline constexpr const char* kImportWorkMark = ".import-";
inline constexpr const char* kRestoreWorkMark = ".restore-";
inline constexpr const char* kSplitWorkMark = ".split-";
// The plain copy a backup seals: beside the live file, where the store itself lies in the
// clear, never in the backup folder (which may be a synced one).
inline constexpr const char* kBackupWorkMark = ".backup-";

// Why an existing file at the database's path is not taken as a store.
enum class DatabaseFileFault { none, empty, not_a_database, not_a_file };

// Looks at the file without opening it through SQLite, which would take an empty or
// foreign file for a new store and write a schema into it. A missing file is no fault.
DatabaseFileFault database_file_fault(const std::filesystem::path& path);

// The refusal's text for a fault: names the file and says it was left untouched.
std::string database_file_fault_text(const std::filesystem::path& path, DatabaseFileFault fault);

// Removes the work files in `folder` named `stem` + six characters of mkstemp (letters and
// digits), with or without a "-wal", "-shm" or "-journal" of SQLite after them, for each
// stem that `is_work_stem` accepts; nothing else. Answers the removed paths. Only the
// holder of the data folder's lock may call it: a running operation's files look the same.
std::vector<std::filesystem::path> remove_stale_work_files(const std::filesystem::path& folder,
                                                           const std::function<bool(const std::string&)>& is_work_stem);

// The same for what a killed import, restore, split or backup left beside `db_path`.
std::vector<std::filesystem::path> remove_stale_database_work_files(const std::filesystem::path& db_path);

// What a replaced store held that the store taking its place lacks: invoices (seed rows
// left out) that the new store does not hold as they are (a record counts as held when the
// new store holds its issuer, series and number with the same fingerprint: another record
// under its number is not it), and each series whose last number there is higher than in
// the new store, so the next number would be one already issued.
struct SeriesRollback {
  std::string series;
  std::string replaced_last;  // the full number of the replaced store's last invoice
  std::string new_last;       // the same in the new store; empty when it has none
};
struct LackingInvoice {
  std::optional<std::string> issuer_nif;
  std::string number;         // its full number
  std::string hash;           // its fingerprint in the replaced store
  bool number_taken = false;  // the new store holds another record under its number
};
// How many of the lacking invoices are named one by one (the count names them all).
inline constexpr std::size_t kListedLackingInvoices = 100;
struct StoreLoss {
  std::int64_t missing_invoices = 0;
  std::vector<LackingInvoice> invoices;  // the first kListedLackingInvoices, oldest first
  std::vector<SeriesRollback> series;
  // The kept copy of the replaced store, which holds each lacking invoice's document whole;
  // set by the replacement once the copy is made.
  std::string kept_in;
  bool empty() const { return missing_invoices == 0 && series.empty(); }
  // One sentence for the answer and the log; empty when nothing is lacking.
  std::string text() const;
  // {"missing_invoices", "invoices": [{"full_invoice_number", "issuer_nif", "hash_value",
  // "number_taken"}], "kept_in" (null before a copy is kept), "series": [{"series",
  // "replaced_last_number", "new_last_number"}]}
  Json to_dict() const;
};
// Both files are read only, on connections of their own (the caller may hold the live
// file's exclusive access).
StoreLoss compare_replaced_store(const std::string& replaced_path, const std::string& new_path);
// The same on a connection already open on the new store (read-only will do); the
// replaced file is attached for the comparison and detached after it.
StoreLoss compare_replaced_store(const std::string& replaced_path, SQLite::Database& new_store);

// How much of SQLite's own check a file gets: the whole `PRAGMA integrity_check`;
// `PRAGMA quick_check` (every page's structure, without comparing each index with its
// table) for a file known to be byte for byte an image that passed the whole check; or
// none, for a file whose image gets the whole check once it is copied (what it holds is
// still looked at).
enum class IntegrityCheck { whole, structure_only, none };

// Opens `path` read-only and throws unless it passes `PRAGMA integrity_check`, holds the
// tables and columns that the start-up sequence cannot add (a file of an older layout that
// has them is brought up to date when it is next opened), and holds nothing but this
// version's own tables, columns and indexes (foreign_schema_objects). `what` names the file
// in the failure's text ("The backup", "The chosen file").
void check_application_database(const std::string& path, const std::string& what);
// The same on a connection already open on the file, with the check `integrity` names.
void check_application_database(SQLite::Database& db, const std::string& what,
                                IntegrityCheck integrity = IntegrityCheck::whole);

// Whether the database file at `path` passes the whole `PRAGMA integrity_check`, read
// through a read-only connection of its own.
bool file_passes_integrity_check(const std::string& path);

// A file about to take the live database's place, held open read-only on one connection
// for its check and the comparison with the file it replaces.
class ReplacementFile {
 public:
  explicit ReplacementFile(const std::string& path);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Throws unless the file is this application's database (check_application_database),
  // with the check `integrity` names.
  void check(const std::string& what, IntegrityCheck integrity = IntegrityCheck::whole) const;
  // What the file at `replaced_path` holds that this one lacks (compare_replaced_store).
  StoreLoss lacks_of(const std::string& replaced_path) const;

 private:
  std::unique_ptr<SQLite::Database> db_;
};

// What the fresh file of a database split holds beyond the store's own schema (a table of
// settings and four indexes), laid down by the split; the file checks take it as this
// application's own, so that a split store can be backed up and restored, saved and imported.
inline constexpr auto kSplitSeriesIndex =
    storage_detail::invoice_sql("CREATE INDEX IF NOT EXISTS idx_invoices_series ON invoices({invoice_series})");
inline constexpr auto kSplitStatusIndex =
    storage_detail::invoice_sql("CREATE INDEX IF NOT EXISTS idx_invoices_status ON invoices({aeat_status})");
inline constexpr const char* kSplitFileSchema[] = {
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)",
    kSplitSeriesIndex.c_str(),
    kSplitStatusIndex.c_str(),
    "CREATE INDEX IF NOT EXISTS idx_customers_nif ON customers(nif)",
    "CREATE INDEX IF NOT EXISTS idx_products_code ON products(code)",
};

// What the file's schema holds beyond this version's own, each as a short text ("trigger
// wipe", "table notes", "column x TEXT ... of invoices", "index idx_x on invoices"): any
// trigger but the invoices' row count's (as this version writes them) or view, a table, column, key, CHECK or COLLATE,
// or index this version does not make, or an own index with other SQL. Own tables, columns and indexes that are missing
// are not counted: the start-up sequence adds them.
std::vector<std::string> foreign_schema_objects(SQLite::Database& db);

// The number of invoices rows the file keeps beside them: nullopt unless it holds the
// count's table with one row and both triggers with this version's text (only then does the
// count follow every insert and delete).
std::optional<std::int64_t> kept_invoice_row_count(SQLite::Database& db);

// Counts the invoices of the file at `path` anew into the count its triggers keep (laying
// them down if it lacks them): a chosen file's count is its own rows', whatever it held.
void recount_invoice_rows(const std::string& path);

// Rolls back a hot journal and empties a write-ahead log into the file, so that the file
// alone is complete before it is copied and its side files go.
void settle_database_file(const std::string& path);

// Removes the "-wal", "-shm" and "-journal" files of `db_path`; a failure is thrown.
void remove_database_side_files(const std::filesystem::path& db_path);

// Told how far a copy of a database has come, in pages, after each piece of it.
class CopyProgress {
 public:
  virtual ~CopyProgress() = default;
  virtual void copied(std::uint64_t pages, std::uint64_t total_pages) = 0;
};

// `content` in a new owner-only file beside `db_path` named "." + its name + `mark` +
// a random suffix; removed on destruction unless taken.
class TempDatabaseFile {
 public:
  TempDatabaseFile(const std::filesystem::path& db_path, const std::string& mark, const std::string& content);
  // Writes what `fill` hands to its writer, piece by piece, then syncs; a failure removes
  // the file and is thrown.
  using Writer = std::function<void(const char* data, std::size_t size)>;
  TempDatabaseFile(const std::filesystem::path& db_path, const std::string& mark,
                   const std::function<void(const Writer&)>& fill);
  // The same without the sync, for a file that is read while it goes to the disk: the
  // caller calls sync() (another thread may, while connections read the file), and
  // rename_over refuses the file until then.
  struct Unsynced {};
  TempDatabaseFile(const std::filesystem::path& db_path, const std::string& mark,
                   const std::function<void(const Writer&)>& fill, Unsynced);
  // A consistent copy of the database open on `source` (copy_database_to_file), synced:
  // made page by page, so memory stays flat whatever the store's size.
  struct CopyOf {
    SQLite::Database& source;
    std::optional<std::chrono::milliseconds> busy_limit;
    CopyProgress* progress = nullptr;  // told after each piece; none: copied in one step
  };
  TempDatabaseFile(const std::filesystem::path& db_path, const std::string& mark, const CopyOf& copy);
  void sync();
  ~TempDatabaseFile();
  TempDatabaseFile(const TempDatabaseFile&) = delete;
  TempDatabaseFile& operator=(const TempDatabaseFile&) = delete;
  const std::string& path() const { return path_; }
  // Renames the file over `target` (atomic in one folder); from then on it is not removed.
  // Call it with no connection open on the file: its descriptor closes here.
  void rename_over(const std::filesystem::path& target);

 private:
  TempFileBeside file_;
  std::string path_;  // the path the copy was written to, kept once it is renamed
  bool synced_ = false;
};

// An owner-only, synced byte copy of `source` at `base` + `suffix`, or at `base` + "_<n>" +
// `suffix` with the first free n: an existing file is never overwritten. Answers the path.
std::string keep_numbered_copy(const std::filesystem::path& source, const std::string& base,
                               const std::string& suffix = {});

// The file at `source` kept under the name keep_numbered_copy would give, by a hard link:
// nothing is read or written, and the name holds the very file once `source` names another
// (a replacement renames over it). Owner-only, and its folder synced. Where the file
// system has no hard links, a copy is made instead.
std::string keep_numbered_link(const std::filesystem::path& source, const std::string& base,
                               const std::string& suffix = {});

// A consistent copy of the database open on `source`, written by SQLite's online backup into
// the database file at `dest_path` (an existing empty file, whose name and rights the caller
// chose) through that file's page cache, so that memory stays flat whatever the size; what
// the source's write-ahead log holds is in it. The copy is marked for a rollback journal (the
// format's write and read versions, bytes 18 and 19), as SQLite marks a file it takes out of
// the log, so that reading it leaves no log beside it; the store puts a file it opens back on
// the log. While another connection writes the source the copy is tried again every 50 ms, for
// at most `busy_limit` (none: as long as it takes), then a StoreError (busy) is thrown.
// With `progress` the copy goes in pieces of kCopyPiecePages, told after each; between two
// pieces SQLite starts again when another connection has written the source, unless the
// source's connection holds a read transaction around the copy.
inline constexpr int kCopyPiecePages = 8192;
void copy_database_to_file(SQLite::Database& source, const std::string& dest_path,
                           std::optional<std::chrono::milliseconds> busy_limit = std::nullopt,
                           CopyProgress* progress = nullptr);

// A URI that opens the file at `path` read-only as a file nothing changes meanwhile: no lock
// is taken and no side file is made or read (SQLite's `immutable`), so the file stays byte
// for byte as it is. Only for a file no writer can reach while it is open (an archive the
// split holds); a connection opened on it needs SQLite::OPEN_URI, an ATTACH a connection
// opened so.
std::string immutable_file_uri(const std::filesystem::path& path);

// The largest file SQLite lets the database at `path` grow to (its page size times its
// page limit; an engine default when there is no file).
std::uint64_t database_size_limit(const std::string& path);

// Bytes an unprivileged writer may still put in `folder`'s file system; 0 when unknown.
std::uint64_t free_space(const std::filesystem::path& folder);

// The whole file as bytes; throws std::system_error naming the path.
std::string read_database_bytes(const std::string& path);

}  // namespace nubelia
