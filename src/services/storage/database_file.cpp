#include "services/storage/database_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sqlite3.h>
#include <string.h>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "services/storage/database.h"
#include "services/storage/storage_records.h"
#include "services/storage/store_error.h"
#include "utils/logging.h"

namespace nubelia {
namespace fs = std::filesystem;

namespace {

// Tables and the column without which a file is not this application's database; the
// start-up sequence adds every other table and column an older file lacks.
const char* const kRequiredTables[] = {"invoices", "issuers", "eventos"};
constexpr const char* kIssuerColumn = "issuer_nif";

// The file header's opening text, with its closing zero: 16 bytes.
constexpr char kHeaderText[] = "SQLite format 3";
// How long a copy of the database waits before trying again while another connection writes.
constexpr std::chrono::milliseconds kImageRetryPause{50};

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

DatabaseFileFault database_file_fault(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return DatabaseFileFault::none;
  if (!fs::is_regular_file(fs::status(path, ec))) return DatabaseFileFault::not_a_file;
  const auto size = fs::file_size(path, ec);
  if (ec) return DatabaseFileFault::not_a_file;
  if (size == 0) return DatabaseFileFault::empty;
  char head[sizeof kHeaderText] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(head, sizeof head) || std::memcmp(head, kHeaderText, sizeof kHeaderText) != 0) {
    return DatabaseFileFault::not_a_database;
  }
  return DatabaseFileFault::none;
}

std::string database_file_fault_text(const fs::path& path, DatabaseFileFault fault) {
  std::string what;
  switch (fault) {
    case DatabaseFileFault::none: return {};
    case DatabaseFileFault::empty: what = "is empty (0 bytes): a crash or a full disk can leave it so"; break;
    case DatabaseFileFault::not_a_database: what = "is not a database"; break;
    case DatabaseFileFault::not_a_file: what = "is not a regular file"; break;
  }
  return "The database file " + path.string() + " " + what +
         ". It was left as it is, and no new database was started in its place";
}

std::vector<fs::path> remove_stale_work_files(const fs::path& folder,
                                              const std::function<bool(const std::string&)>& is_work_stem) {
  constexpr std::size_t kRandomPart = 6;
  const auto is_work_file = [&](std::string name) {
    for (const char* side : {"-wal", "-shm", "-journal"}) {
      const std::string suffix = side;
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.resize(name.size() - suffix.size());
        break;
      }
    }
    if (name.size() <= kRandomPart) return false;
    const auto random_part = name.end() - static_cast<std::ptrdiff_t>(kRandomPart);
    if (!std::all_of(random_part, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) return false;
    return is_work_stem(name.substr(0, name.size() - kRandomPart));
  };
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    if (!is_work_file(it->path().filename().string())) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) {
      file_log()->info("Removed the stale work file {}", it->path().string());
      removed.push_back(it->path());
    } else if (rm) {
      file_log()->warn("Removing the stale work file {} failed: {}", it->path().string(), rm.message());
    }
  }
  return removed;
}

std::vector<fs::path> remove_stale_database_work_files(const fs::path& db_path) {
  const std::string base = "." + db_path.filename().string();
  return remove_stale_work_files(db_path.parent_path(), [&](const std::string& stem) {
    return stem == base + kImportWorkMark || stem == base + kRestoreWorkMark || stem == base + kSplitWorkMark ||
           stem == base + kBackupWorkMark;
  });
}

namespace {

// How many lacking invoices the sentence names; the answer's list names more.
constexpr std::size_t kToldLackingInvoices = 10;

std::string lacking_text(const LackingInvoice& invoice) {
  std::string out = invoice.number.empty() ? std::string("(no number)") : invoice.number;
  if (invoice.issuer_nif && !invoice.issuer_nif->empty()) out += " of " + *invoice.issuer_nif;
  if (invoice.number_taken) out += ", another record under its number";
  return out;
}

}  // namespace

std::string StoreLoss::text() const {
  if (empty()) return {};
  std::string out = "The replaced database held " + std::to_string(missing_invoices) +
                    (missing_invoices == 1 ? " invoice" : " invoices") + " that the new one lacks";
  if (!invoices.empty()) {
    out += " (";
    const std::size_t told = std::min(invoices.size(), kToldLackingInvoices);
    for (std::size_t i = 0; i < told; ++i) out += (i ? "; " : "") + lacking_text(invoices[i]);
    if (static_cast<std::int64_t>(told) < missing_invoices)
      out += "; and " + std::to_string(missing_invoices - static_cast<std::int64_t>(told)) + " more";
    out += ")";
  }
  if (missing_invoices > 0 && !kept_in.empty()) out += ", kept whole in " + kept_in;
  for (const auto& s : series) {
    out += "; series " + (s.series.empty() ? std::string("(none)") : s.series) + ": last number " + s.replaced_last +
           " before, " + (s.new_last.empty() ? std::string("none") : s.new_last) + " now";
  }
  return out;
}

Json StoreLoss::to_dict() const {
  Json lacking = Json::array();
  for (const auto& i : invoices) {
    lacking.push_back({{"full_invoice_number", i.number},
                       {"issuer_nif", i.issuer_nif ? Json(*i.issuer_nif) : Json()},
                       {"hash_value", i.hash},
                       {"number_taken", i.number_taken}});
  }
  Json rows = Json::array();
  for (const auto& s : series) {
    rows.push_back({{"series", s.series},
                    {"replaced_last_number", s.replaced_last},
                    {"new_last_number", s.new_last.empty() ? Json() : Json(s.new_last)}});
  }
  return Json{{"missing_invoices", missing_invoices},
              {"invoices", lacking},
              {"kept_in", kept_in.empty() ? Json() : Json(kept_in)},
              {"series", rows}};
}

StoreLoss compare_replaced_store(const std::string& replaced_path, const std::string& new_path) {
  SQLite::Database db(new_path, SQLite::OPEN_READONLY);
  return compare_replaced_store(replaced_path, db);
}

StoreLoss compare_replaced_store(const std::string& replaced_path, SQLite::Database& db) {
  StoreLoss loss;
  {
    SQLite::Statement attach(db, "ATTACH DATABASE ? AS replaced");
    attach.bind(1, replaced_path);
    attach.exec();
  }
  // The new file's connection goes on without the replaced one.
  struct Detach {
    SQLite::Database& db;
    ~Detach() {
      try {
        db.exec("DETACH DATABASE replaced");
      } catch (const SQLite::Exception& e) {
        file_log()->warn("Detaching the replaced database failed: {}", e.what());
      }
    }
  } detach{db};
  // A record is held when the new store holds it under its issuer, series and number with
  // the same fingerprint: a copy that went on apart holds other records under the same
  // numbers, and the replaced store's own record is then lacking all the same.
  SQLite::Statement lacking(
      db, storage_detail::invoice_sql(
              "SELECT o.{issuer_nif}, o.{full_invoice_number}, o.{hash_value}, EXISTS (SELECT 1 FROM main.invoices n "
              "WHERE n.{invoice_series} IS o.{invoice_series} AND n.{invoice_number} IS o.{invoice_number} "
              "AND n.{issuer_nif} IS o.{issuer_nif} AND coalesce(n.{invoice_type}, '') <> 'SEED') "
              "FROM replaced.invoices o WHERE coalesce(o.{invoice_type}, '') <> 'SEED' "
              "AND NOT EXISTS (SELECT 1 FROM main.invoices n WHERE n.{invoice_series} IS o.{invoice_series} "
              "AND n.{invoice_number} IS o.{invoice_number} AND n.{issuer_nif} IS o.{issuer_nif} "
              "AND n.{hash_value} IS o.{hash_value} AND coalesce(n.{invoice_type}, '') <> 'SEED') "
              "ORDER BY o.{id}"));
  while (lacking.executeStep()) {
    ++loss.missing_invoices;
    if (loss.invoices.size() >= kListedLackingInvoices) continue;
    loss.invoices.push_back({storage_detail::column_optional_text(lacking.getColumn(0)),
                             storage_detail::column_text(lacking.getColumn(1)),
                             storage_detail::column_text(lacking.getColumn(2)), lacking.getColumn(3).getInt() != 0});
  }
  // The next number of a series follows its highest stored number (seed rows included).
  SQLite::Statement series(
      db,
      storage_detail::invoice_sql(
          "SELECT o.{invoice_series}, o.full_number, n.full_number FROM "
          "(SELECT {invoice_series}, MAX(CAST({invoice_number} AS INTEGER)) AS last, {full_invoice_number} AS full_number "
          " FROM replaced.invoices GROUP BY {invoice_series}) o LEFT JOIN "
          "(SELECT {invoice_series}, MAX(CAST({invoice_number} AS INTEGER)) AS last, {full_invoice_number} AS full_number "
          " FROM main.invoices GROUP BY {invoice_series}) n ON n.{invoice_series} IS o.{invoice_series} "
          "WHERE n.last IS NULL OR n.last < o.last ORDER BY o.{invoice_series}"));
  while (series.executeStep()) {
    loss.series.push_back({storage_detail::column_text(series.getColumn(0)),
                           storage_detail::column_text(series.getColumn(1)),
                           storage_detail::column_text(series.getColumn(2))});
  }
  return loss;
}

std::string read_database_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_errno("Cannot open " + path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail_errno("Cannot read " + path);
  // Read at the size the file has now, in one piece; a file that grows meanwhile is read on
  // to its end.
  std::string data(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("Cannot read " + path);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  data.resize(filled);
  return data;
}

namespace {

// SQLite's online backup of `source` into `dest`, whole (in pieces told to `progress` when
// given), tried again while another connection writes the source.
void back_up_whole(SQLite::Database& dest, SQLite::Database& source,
                   std::optional<std::chrono::milliseconds> busy_limit, CopyProgress* progress) {
  const auto deadline =
      busy_limit ? std::chrono::steady_clock::now() + *busy_limit : std::chrono::steady_clock::time_point::max();
  SQLite::Backup copy(dest, source);
  for (;;) {
    const int rc = copy.executeStep(progress ? kCopyPiecePages : -1);
    if (rc == SQLITE_OK || rc == SQLITE_DONE) {
      if (progress) {
        const int total = copy.getTotalPageCount();
        progress->copied(static_cast<std::uint64_t>(total - copy.getRemainingPageCount()),
                         static_cast<std::uint64_t>(total));
      }
      if (rc == SQLITE_DONE) break;
      continue;
    }
    // Busy or locked: another connection writes; try again shortly.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw StoreError(StoreErrorCode::busy, "The database is in use; try again when other work has finished");
    }
    std::this_thread::sleep_for(kImageRetryPause);
  }
}

}  // namespace

void copy_database_to_file(SQLite::Database& source, const std::string& dest_path,
                           std::optional<std::chrono::milliseconds> busy_limit, CopyProgress* progress) {
  SQLite::Database dest = open_database(dest_path, SQLite::OPEN_READWRITE);
  back_up_whole(dest, source, busy_limit, progress);
  // The copied first page still says write-ahead log; SQLite takes the file out of it, as
  // it marks any file it takes out of the log, so reading the copy leaves no log beside it.
  dest.exec("PRAGMA journal_mode = DELETE");
}

void check_application_database(const std::string& path, const std::string& what) {
  SQLite::Database db = open_database(path, SQLite::OPEN_READONLY);
  check_application_database(db, what);
}

ReplacementFile::ReplacementFile(const std::string& path)
    : db_(std::make_unique<SQLite::Database>(open_database(path, SQLite::OPEN_READONLY))) {}

ReplacementFile::~ReplacementFile() = default;

void ReplacementFile::check(const std::string& what, IntegrityCheck integrity) const {
  check_application_database(*db_, what, integrity);
}

StoreLoss ReplacementFile::lacks_of(const std::string& replaced_path) const {
  return compare_replaced_store(replaced_path, *db_);
}

bool file_passes_integrity_check(const std::string& path) {
  try {
    SQLite::Database db = open_database(path, SQLite::OPEN_READONLY);
    return db.execAndGet("PRAGMA integrity_check").getString() == "ok";
  } catch (const SQLite::Exception&) {
    return false;  // not a database, or one damaged past reading
  }
}

void check_application_database(SQLite::Database& db, const std::string& what, IntegrityCheck integrity) {
  if (integrity != IntegrityCheck::none) {
    SQLite::Statement check(db, integrity == IntegrityCheck::whole ? "PRAGMA integrity_check" : "PRAGMA quick_check");
    std::string problems;
    while (check.executeStep()) {
      const std::string line = check.getColumn(0).getString();
      if (line != "ok") problems += (problems.empty() ? "" : "; ") + line;
    }
    if (!problems.empty()) throw std::runtime_error(what + "'s database is damaged: " + problems);
  }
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

TempDatabaseFile::TempDatabaseFile(const fs::path& db_path, const std::string& mark, const std::string& content)
    : TempDatabaseFile(db_path, mark, [&](const Writer& write) { write(content.data(), content.size()); }) {}

TempDatabaseFile::TempDatabaseFile(const fs::path& db_path, const std::string& mark,
                                   const std::function<void(const Writer&)>& fill)
    : TempDatabaseFile(db_path, mark, fill, Unsynced{}) {
  file_.sync_and_close();
  synced_ = true;
}

TempDatabaseFile::TempDatabaseFile(const fs::path& db_path, const std::string& mark,
                                   const std::function<void(const Writer&)>& fill, Unsynced)
    : file_(db_path.parent_path(), "." + db_path.filename().string() + mark) {
  fill([&](const char* data, std::size_t size) { file_.write(data, size); });
  path_ = file_.path().string();
}

TempDatabaseFile::TempDatabaseFile(const fs::path& db_path, const std::string& mark, const CopyOf& copy)
    : file_(db_path.parent_path(), "." + db_path.filename().string() + mark), path_(file_.path().string()) {
  copy_database_to_file(copy.source, path_, copy.busy_limit, copy.progress);
  // SQLite wrote through a descriptor of its own; the flush of this one takes the same file.
  file_.sync();
  synced_ = true;
}

void TempDatabaseFile::sync() {
  file_.sync();
  synced_ = true;
}

std::string immutable_file_uri(const fs::path& path) {
  std::string uri = "file:";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const unsigned char c : fs::absolute(path).string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri + "?mode=ro&immutable=1";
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
    fs::remove(path_ + suffix, ec);
  }
}

void TempDatabaseFile::rename_over(const fs::path& target) {
  // An unflushed file put in place could be lost whole by a crash after the rename.
  if (!synced_) throw std::logic_error("The file " + path_ + " is renamed into place before it is flushed");
  file_.rename_over(target);
}

std::string keep_numbered_link(const fs::path& source, const std::string& base, const std::string& suffix) {
  std::string target = base + suffix;
  for (int n = 1;; ++n) {
    if (::link(source.c_str(), target.c_str()) == 0) break;
    if (errno == EEXIST) {
      target = base + "_" + std::to_string(n) + suffix;
      continue;
    }
    // A file system without hard links (or past its link count) keeps a copy instead.
    if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK || errno == ENOSYS || errno == EXDEV) {
      return keep_numbered_copy(source, base, suffix);
    }
    fail_errno("Creating " + target);
  }
  // The kept file is owner-only, as a copy would be; the file is the one at `source` until
  // that is replaced, so its mode changes there too.
  if (::chmod(target.c_str(), 0600) != 0) fail_errno("Restricting " + target);
  const fs::path folder = fs::path(target).parent_path();
  sync_folder(folder.empty() ? fs::path(".") : folder);
  return target;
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
  // Copied in pieces, so memory stays flat whatever the file's size.
  try {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail_errno("Cannot read " + source.string());
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{in};
    std::string piece(1 << 20, '\0');
    for (;;) {
      const ssize_t n = ::read(in, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_errno("Cannot read " + source.string());
      if (n == 0) break;
      write_all(fd, piece.data(), static_cast<std::size_t>(n), target);
    }
  } catch (...) {
    ::close(fd);
    std::error_code ec;
    fs::remove(target, ec);
    throw;
  }
  fill_and_close(fd, {}, target);
  return target;
}

}  // namespace nubelia
