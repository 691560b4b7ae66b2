// The size check and the split. The whole split holds the store's exclusive lock: the live
// file is settled and kept as its archive (a second name of it, or a copy) while the fresh
// file is built from it (read as a file that does not change) beside the live one; the
// fresh file is checked against the archive and renamed into place. Until that rename the
// live file is never written, so a failure (or a crash) at any step leaves it as it was.
#include "services/maintenance/database_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "services/maintenance/maintenance_internal.h"
#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "services/storage/split_files.h"
#include "utils/atomic_file.h"
#include "utils/data_folder_lock.h"
#include "utils/disk_space.h"
#include "utils/logging.h"

namespace nubelia {
namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> maintenance_detail::logger() { return get_logger("services.database_manager"); }

using maintenance_detail::logger;

namespace {

constexpr double kBytesPerMb = 1024.0 * 1024.0;
// Names of the split's work files; a crashed split's leftovers are removed by the next one.
constexpr std::string_view kFreshMark = kSplitWorkMark;
constexpr std::string_view kArchiveTempMark = ".archive-copy-";

// A split the manager declines, answered with its code under `reason`.
class SplitRefusal : public std::runtime_error {
 public:
  SplitRefusal(std::string code, const std::string& text) : std::runtime_error(text), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

[[noreturn]] void fail_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

double size_mb(const fs::path& path) { return static_cast<double>(fs::file_size(path)) / kBytesPerMb; }

std::string local_stamp(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

void remove_leftovers(const fs::path& folder, const std::string& mark) {
  remove_stale_work_files(folder, [&](const std::string& stem) { return stem == mark; });
}

// A file that is removed when the split ends unless it was kept.
class WorkFile {
 public:
  explicit WorkFile(fs::path path) : path_(std::move(path)) {}
  ~WorkFile() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(path_.string() + suffix, ec);
    if (ec) logger()->warn("Removing the split's work file {} failed: {}", path_.string(), ec.message());
  }
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// A new empty file beside `near` whose name starts with `mark`; owner-only.
fs::path new_work_path(const fs::path& folder, const std::string& mark) {
  TempFileBeside file(folder, mark);
  file.close();
  fs::path path = file.path();
  file.keep();  // the caller's WorkFile removes it, with SQLite's side files
  return path;
}

// The archive under a new name, never over an existing file: a second name (a hard link) of
// the live file where the file system allows one, which reads and writes nothing, since the
// live file is never written again (the fresh file takes its name); otherwise a synced copy
// (content, permission bits, modification time) whose name is taken by a hard link, which
// fails when it exists. Until the fresh file takes the live name, a second name is the live
// file itself: a split stopped in between leaves it, and the next start or split removes it
// (remove_archive_names_of_live_file), so that no archive ever changes.
fs::path write_archive(const fs::path& live, const fs::path& folder, const std::string& stamp) {
  const std::string base = std::string(kArchivePrefix) + stamp;
  const auto name = [&](int n) {
    return folder / (base + (n == 0 ? "" : "_" + std::to_string(n)) + std::string(kArchiveSuffix));
  };
  for (int n = 0;; ++n) {
    const fs::path target = name(n);
    if (::link(live.c_str(), target.c_str()) == 0) {
      sync_folder(folder);
      return target;
    }
    if (errno == EEXIST) continue;
    // Another file system, or one without hard links: a copy.
    if (errno == EXDEV || errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK || errno == ENOSYS) break;
    fail_errno("Creating " + target.string());
  }
  WorkFile copy(new_work_path(folder, "." + std::string(kArchivePrefix) + std::string(kArchiveTempMark)));
  fs::copy_file(live, copy.path(), fs::copy_options::overwrite_existing);
  fs::permissions(copy.path(), fs::status(live).permissions());
  fs::last_write_time(copy.path(), fs::last_write_time(live));
  sync_file(copy.path());
  for (int n = 0;; ++n) {
    const fs::path target = name(n);
    if (::link(copy.path().c_str(), target.c_str()) == 0) {
      sync_folder(folder);
      return target;
    }
    if (errno != EEXIST) fail_errno("Creating " + target.string());
  }
}

}  // namespace

DatabaseManager::DatabaseManager(std::string db_path, DatabaseManagerOptions options)
    : db_path_(std::move(db_path)), options_(std::move(options)) {
  archive_dir_ = options_.archive_dir.empty() ? fs::path(db_path_).parent_path().string() : options_.archive_dir;
  if (archive_dir_.empty()) archive_dir_ = ".";
  fs::create_directories(archive_dir_);
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

std::vector<fs::path> DatabaseManager::remove_stale_work_files(const fs::path& db_path, const fs::path& archive_dir) {
  std::vector<fs::path> removed = remove_stale_database_work_files(db_path);
  for (auto& path : maintenance_detail::remove_archive_names_of_live_file(fs::absolute(db_path), archive_dir))
    removed.push_back(std::move(path));
  const std::string archive_stem = "." + std::string(kArchivePrefix) + std::string(kArchiveTempMark);
  for (auto& path :
       nubelia::remove_stale_work_files(archive_dir, [&](const std::string& s) { return s == archive_stem; }))
    removed.push_back(std::move(path));
  return removed;
}

double DatabaseManager::get_db_size_mb() const {
  if (!fs::exists(db_path_)) return 0.0;
  return size_mb(db_path_);
}

bool DatabaseManager::needs_split() const { return get_db_size_mb() > kDbSizeThresholdMb; }

void DatabaseManager::step(std::string_view name) const {
  if (options_.split_step) options_.split_step(name);
}

Json DatabaseManager::check_and_split_if_needed(const QueueDrain& process_queue, bool force) {
  const double current = get_db_size_mb();
  if (!force && current <= kDbSizeThresholdMb) {
    return Json{{"split_performed", false}, {"current_size_mb", current}, {"message", "Database size within limits"}};
  }
  logger()->info("Database size ({:.1f} MB) exceeds threshold ({} MB)", current, kDbSizeThresholdMb);
  if (options_.on_split_required) {
    try {
      options_.on_split_required(current);
    } catch (const std::exception&) {
      log_swallowed(*logger(), "Announcing the split");
    }
  }

  // The queue is drained before the lock is taken (it works through the store); what it
  // leaves pending is carried into the fresh file.
  bool pending_processed = false;
  std::optional<std::pair<std::int64_t, std::int64_t>> drained;
  if (process_queue) {
    try {
      logger()->info("Processing pending invoices before split...");
      drained = process_queue();
      if (drained) {
        pending_processed = true;
        logger()->info("Queue processed: {} success, {} errors", drained->first, drained->second);
        if (drained->second > 0) logger()->warn("Some invoices failed to process, but continuing with split");
      } else {
        logger()->warn("The submission queue could not be drained; its pending records are carried over");
      }
    } catch (const std::exception& e) {
      logger()->error("Failed to process queue: {}", e.what());
    }
  }

  Json result;
  try {
    result = perform_split();
  } catch (const SplitRefusal& e) {
    logger()->warn("Database split refused: {}", e.what());
    return Json{{"split_performed", false}, {"error", e.what()}, {"reason", e.code()}};
  } catch (const std::exception& e) {
    logger()->error("Database split failed: {}", e.what());
    // The copies need about the live file's size on the archive's disk and again beside it.
    std::error_code ec;
    const auto needed = fs::file_size(db_path_, ec);
    const fs::path archive_folder = fs::absolute(archive_dir_);
    const fs::path live_folder = fs::absolute(db_path_).parent_path();
    const auto room = ec ? 0 : needed;
    const fs::path& folder =
        low_on_space(live_folder, room) && !low_on_space(archive_folder, room) ? live_folder : archive_folder;
    if (is_no_space(e, folder, room)) {
      return Json{{"split_performed", false}, {"error", no_space_message(folder)}, {"reason", kNoSpace}};
    }
    return Json{{"split_performed", false}, {"error", e.what()}};
  }
  result["pending_processed"] = pending_processed;
  if (drained) {
    result["pending_success"] = drained->first;
    result["pending_errors"] = drained->second;
  }
  if (options_.on_split_complete && result.value("split_performed", false)) {
    try {
      options_.on_split_complete(result);
    } catch (const std::exception&) {
      log_swallowed(*logger(), "Reporting the split");
    }
  }
  return result;
}

Json DatabaseManager::perform_split() {
  const fs::path live = fs::absolute(db_path_);
  const fs::path folder = fs::absolute(archive_dir_);
  const std::string stamp = local_stamp(options_.clock());
  if (!fs::exists(live)) throw std::runtime_error("No database file at " + live.string());

  fs::path archive;
  SplitFileRows carried;
  std::shared_ptr<DataFolderLock> folder_hold;
  std::optional<std::string> durability_doubt;
  try {
    // No other process works on the folder meanwhile (this one may hold it already).
    folder_hold = DataFolderLock::take(live.parent_path());
  } catch (const DataFolderInUse& e) {
    throw SplitRefusal("data_folder_in_use", e.what());
  }
  {
    // No connection of this process is open while the file is read and replaced, and
    // none opens until the fresh file is in place.
    ExclusiveAccess access = Database::lock_exclusive(live.string(), options_.lock_wait);
    step("locked");
    const std::string fresh_mark = "." + live.filename().string() + std::string(kFreshMark);
    remove_leftovers(live.parent_path(), fresh_mark);
    remove_leftovers(folder, "." + std::string(kArchivePrefix) + std::string(kArchiveTempMark));
    maintenance_detail::remove_archive_names_of_live_file(live, folder);

    settle_database_file(live.string());
    logger()->info("Creating new database...");
    WorkFile fresh(new_work_path(live.parent_path(), fresh_mark));
    fs::remove(fresh.path());  // the store lays down its schema on a new file
    // The split did not happen unless the fresh file takes the live one's place.
    std::optional<WorkFile> archive_guard;
    {
      // The fresh file is laid and filled from the live file while the archive is copied
      // from it: until the rename nothing writes the live file (this split holds it, settled),
      // so both read the same bytes, and neither waits for the other. The live file is read
      // as one nothing changes: nothing is written to it, not even a log beside it.
      auto build = std::async(std::launch::async, [path = fresh.path().string(), source = live.string()] {
        lay_split_file_schema(path);
        return fill_split_file(source, path);
      });
      std::exception_ptr archive_failure;
      try {
        archive = write_archive(live, folder, stamp);
        archive_guard.emplace(archive);
      } catch (...) {
        archive_failure = std::current_exception();
      }
      carried = build.get();
      if (archive_failure) std::rethrow_exception(archive_failure);
    }
    logger()->info("Archiving database to: {}", archive.string());
    note_split_archive(fresh.path().string(), archive.filename().string());
    step("archived");
    // What must stay may already be past the limit (records that still wait for AEAT):
    // such a split would gain nothing and leave another archive after every invoice.
    if (const double fresh_size = size_mb(fresh.path()); fresh_size > kDbSizeThresholdMb) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "The records that must stay in the database take %.1f MB, more than the %d MB limit; "
                    "nothing was split",
                    fresh_size, kDbSizeThresholdMb);
      throw SplitRefusal("kept_rows_over_limit", text);
    }
    fs::permissions(fresh.path(), fs::status(live).permissions());
    sync_file(fresh.path());
    step("built");
    check_split_file(archive.string(), fresh.path().string());
    Database::forget_schema_state(fresh.path().string());
    step("checked");
    // The fresh file goes in alone: its log emptied into it and its side files removed,
    // so none is left behind under the work name.
    settle_database_file(fresh.path().string());
    remove_database_side_files(fresh.path());

    remove_database_side_files(live);
    step("side_files_removed");
    // A process waiting for this database meets the fresh file locked as well.
    const auto replacing = folder_hold->replacing(fresh.path());
    if (::rename(fresh.path().c_str(), live.c_str()) != 0) fail_errno("Replacing " + live.string());
    fresh.keep();
    archive_guard->keep();
    step("renamed");
    // From the rename on the split has happened: a folder that cannot be synced now is
    // told beside it, not answered as a split that failed.
    durability_doubt = sync_replacement(live, "The database");
    Database::forget_schema_state(live.string());
  }

  const double new_size = get_db_size_mb();
  const double archive_size = size_mb(archive);
  logger()->info("Split complete: archive={:.1f}MB, new={:.1f}MB", archive_size, new_size);
  logger()->info(
      "Carried {} issuers, {} products, {} customers, {} invoice records ({} awaiting AEAT), {} chain seeds, {} series number holders",
      carried.issuers, carried.products, carried.customers, carried.invoices, carried.awaiting_aeat,
      carried.chain_seeds, carried.number_holders);
  Json done{{"split_performed", true},
            {"archive_path", archive.string()},
            {"archive_filename", archive.filename().string()},
            {"archive_size_mb", archive_size},
            {"new_size_mb", new_size},
            {"products_copied", carried.products},
            {"customers_copied", carried.customers},
            {"seed_invoice", carried.newest_invoice.empty() ? std::string("N/A") : carried.newest_invoice}};
  if (durability_doubt) done["warning"] = *durability_doubt;
  return done;
}

}  // namespace nubelia
