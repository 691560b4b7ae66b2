#include "services/storage/database_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sqlite3.h>
#include <string.h>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "services/storage/database.h"
#include "services/storage/store_error.h"
#include "utils/logging.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {

// Tables and the column without which a file is not this application's database; the
// start-up sequence adds every other table and column an older file lacks.
const char* const kRequiredTables[] = {"invoices", "issuers", "eventos"};
constexpr const char* kIssuerColumn = "issuer_nif";

auto& file_log() {
  static auto logger = get_logger("services.storage");
  return logger;
}

[[noreturn]] void fail_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void write_all(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("Writing " + path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Writes, syncs and closes `fd`; on failure the file at `path` is removed.
void fill_and_close(int fd, const std::string& content, const std::string& path) {
  try {
    write_all(fd, content.data(), content.size(), path);
    if (::fsync(fd) != 0) fail_errno("Syncing " + path);
  } catch (...) {
    ::close(fd);
    std::error_code ec;
    fs::remove(path, ec);
    throw;
  }
  if (::close(fd) != 0) fail_errno("Closing " + path);
}

}  // namespace

std::string read_database_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Cannot open " + path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "Cannot read " + path);
  return data;
}

std::string database_image(SQLite::Database& source, std::optional<std::chrono::milliseconds> busy_limit) {
  const auto deadline =
      busy_limit ? std::chrono::steady_clock::now() + *busy_limit : std::chrono::steady_clock::time_point::max();
  SQLite::Database image = open_database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  {
    SQLite::Backup copy(image, source);
    for (;;) {
      const int rc = copy.executeStep(-1);
      if (rc == SQLITE_DONE) break;
      // Busy or locked: another connection writes; try again shortly.
      if (std::chrono::steady_clock::now() >= deadline) {
        throw StoreError(StoreErrorCode::busy, "The database is in use; try again when other work has finished");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(image.getHandle(), "main", &size, 0);
  if (bytes == nullptr && size != 0) throw std::runtime_error("Serialising the database image failed");
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  if (bytes) {
    // The image may hold secrets (a backup's): the buffer is wiped before it is freed.
    explicit_bzero(bytes, static_cast<std::size_t>(size));
    sqlite3_free(bytes);
  }
  if (out.size() >= 100 && out[18] == 2 && out[19] == 2) out[18] = out[19] = 1;
  return out;
}

void check_application_database(const std::string& path, const std::string& what) {
  SQLite::Database db = open_database(path, SQLite::OPEN_READONLY);
  SQLite::Statement check(db, "PRAGMA integrity_check");
  std::string problems;
  while (check.executeStep()) {
    const std::string line = check.getColumn(0).getString();
    if (line != "ok") problems += (problems.empty() ? "" : "; ") + line;
  }
  if (!problems.empty()) throw std::runtime_error(what + "'s database is damaged: " + problems);
  for (const char* table : kRequiredTables) {
    if (!db.tableExists(table)) {
      throw std::runtime_error(what + " does not hold a Nubelia database (no table " + table + ")");
    }
  }
  SQLite::Statement columns(db, "SELECT 1 FROM pragma_table_info('invoices') WHERE name = ?");
  columns.bind(1, kIssuerColumn);
  if (!columns.executeStep()) {
    throw std::runtime_error(what + " does not hold a Nubelia database (invoices has no issuer column)");
  }
  // Triggers, views and altered tables of a file would act inside this application's own
  // writes once it is in place (delete or rewrite records, refuse every issue).
  const auto foreign = foreign_schema_objects(db);
  if (!foreign.empty()) {
    std::string listed;
    for (const auto& item : foreign) listed += (listed.empty() ? "" : "; ") + item;
    throw std::runtime_error(what + " holds what a Nubelia database never holds: " + listed);
  }
}

void settle_database_file(const std::string& path) {
  SQLite::Database db = open_database(path, SQLite::OPEN_READWRITE);
  db.execAndGet("SELECT count(*) FROM sqlite_master");
  if (db.execAndGet("PRAGMA journal_mode").getString() == "wal") db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void remove_database_side_files(const fs::path& db_path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path side = db_path.string() + suffix;
    std::error_code ec;
    if (fs::remove(side, ec)) file_log()->info("Removed stale {}", side.filename().string());
    if (ec) throw std::system_error(ec, "Removing " + side.string());
  }
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) fail_errno("Opening " + folder.string());
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) fail_errno("Syncing " + folder.string());
}

TempDatabaseFile::TempDatabaseFile(const fs::path& db_path, const std::string& mark, const std::string& content)
    : TempDatabaseFile(db_path, mark, [&](const Writer& write) { write(content.data(), content.size()); }) {}

TempDatabaseFile::TempDatabaseFile(const fs::path& db_path, const std::string& mark,
                                   const std::function<void(const Writer&)>& fill) {
  std::string pattern = (db_path.parent_path() / ("." + db_path.filename().string() + mark + "XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());  // mode 0600
  if (fd < 0) fail_errno("Creating a temporary file beside " + db_path.string());
  try {
    fill([&](const char* data, std::size_t size) { write_all(fd, data, size, pattern); });
  } catch (...) {
    ::close(fd);
    std::error_code ec;
    fs::remove(pattern, ec);
    throw;
  }
  fill_and_close(fd, {}, pattern);
  path_ = pattern;
  created_ = pattern;
}

std::uint64_t database_size_limit(const std::string& path) {
  const auto limit_of = [](SQLite::Database& db) {
    const auto pages = static_cast<std::uint64_t>(db.execAndGet("PRAGMA max_page_count").getInt64());
    const auto page_size = static_cast<std::uint64_t>(db.execAndGet("PRAGMA page_size").getInt64());
    return pages * page_size;
  };
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    // A damaged file (the reason for many a restore) answers with the engine's default.
    try {
      SQLite::Database db = open_database(path, SQLite::OPEN_READONLY);
      return limit_of(db);
    } catch (const std::exception& e) {
      file_log()->warn("Reading the size limit of {} failed: {}", path, e.what());
    }
  }
  SQLite::Database db = open_database(":memory:", SQLite::OPEN_READWRITE);
  return limit_of(db);
}

std::uint64_t free_space(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

TempDatabaseFile::~TempDatabaseFile() {
  // A copy of a file in write-ahead-log mode gets its side files when it is checked; they
  // hold nothing once the check has closed, and go whether or not the copy was put in place.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(created_ + suffix, ec);
  }
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  if (ec) file_log()->warn("Removing the temporary database file failed: {}", ec.message());
}

void TempDatabaseFile::rename_over(const fs::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) fail_errno("Replacing " + target.string());
  path_.clear();
}

std::string keep_numbered_copy(const fs::path& source, const std::string& base, const std::string& suffix) {
  std::string target = base + suffix;
  int fd = -1;
  for (int n = 1;; ++n) {
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) fail_errno("Creating " + target);
    target = base + "_" + std::to_string(n) + suffix;
  }
  std::string content;
  try {
    content = read_database_bytes(source.string());
  } catch (...) {
    ::close(fd);
    std::error_code ec;
    fs::remove(target, ec);
    throw;
  }
  fill_and_close(fd, content, target);
  return target;
}

}  // namespace nubelia
