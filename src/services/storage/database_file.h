#pragma once
// Putting another file in the live database's place: the checks that tell this
// application's database from any other file, the owner-only temporary file beside the
// live one, numbered copies that never overwrite, and the side files that must go with
// the old file. The caller holds Database::lock_exclusive around the replacement.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {  // NOLINT(readability-identifier-naming): the library's own namespace
class Database;
}

namespace nubelia {

// Opens `path` read-only and throws unless it passes `PRAGMA integrity_check`, holds the
// tables and columns that the start-up sequence cannot add (a file of an older layout that
// has them is brought up to date when it is next opened), and holds nothing but this
// version's own tables, columns and indexes (foreign_schema_objects). `what` names the file
// in the failure's text ("The backup", "The chosen file").
void check_application_database(const std::string& path, const std::string& what);

// What the file's schema holds beyond this version's own, each as a short text ("trigger
// wipe", "table notes", "column x TEXT ... of invoices", "index idx_x on invoices"): any
// trigger or view, a table, column, key, CHECK or COLLATE, or index this version does not
// make, or an own index with other SQL. Own tables, columns and indexes that are missing
// are not counted: the start-up sequence adds them.
std::vector<std::string> foreign_schema_objects(SQLite::Database& db);

// Rolls back a hot journal and empties a write-ahead log into the file, so that the file
// alone is complete before it is copied and its side files go.
void settle_database_file(const std::string& path);

// Removes the "-wal", "-shm" and "-journal" files of `db_path`; a failure is thrown.
void remove_database_side_files(const std::filesystem::path& db_path);

// fsync of a folder, so a rename in it is durable.
void sync_folder(const std::filesystem::path& folder);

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
  ~TempDatabaseFile();
  TempDatabaseFile(const TempDatabaseFile&) = delete;
  TempDatabaseFile& operator=(const TempDatabaseFile&) = delete;
  const std::string& path() const { return path_; }
  // Renames the file over `target` (atomic in one folder); from then on it is not removed.
  void rename_over(const std::filesystem::path& target);

 private:
  std::string path_;
  std::string created_;  // the path the copy was written to, kept once it is renamed
};

// An owner-only, synced byte copy of `source` at `base` + `suffix`, or at `base` + "_<n>" +
// `suffix` with the first free n: an existing file is never overwritten. Answers the path.
std::string keep_numbered_copy(const std::filesystem::path& source, const std::string& base,
                               const std::string& suffix = {});

// A consistent image of the database open on `source`, copied by SQLite's online backup
// into memory, so that what the source's write-ahead log holds is in it. The image is marked
// for a rollback journal (the format's write and read versions, bytes 18 and 19), as SQLite
// marks a file it takes out of the log, so that reading it leaves no log beside it; the store
// puts a file it opens back on the log. While another connection writes the source the copy
// is tried again every 50 ms, for at most `busy_limit` (none: as long as it takes), then a
// StoreError (busy) is thrown.
std::string database_image(SQLite::Database& source,
                           std::optional<std::chrono::milliseconds> busy_limit = std::nullopt);

// The largest file SQLite lets the database at `path` grow to (its page size times its
// page limit; an engine default when there is no file).
std::uint64_t database_size_limit(const std::string& path);

// Bytes an unprivileged writer may still put in `folder`'s file system; 0 when unknown.
std::uint64_t free_space(const std::filesystem::path& folder);

// The whole file as bytes; throws std::system_error naming the path.
std::string read_database_bytes(const std::string& path);

}  // namespace nubelia
