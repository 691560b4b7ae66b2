#pragma once
// The database file's size check and its split: past the limit the live file is kept whole
// as an archive and replaced by a fresh file that carries everything the application goes
// on working with (every issuer's chain tail, every series' last number, the records AEAT
// has not answered yet, the master data and open work). Also lists, reads and deletes the
// archives.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/storage/invoice_archives.h"
#include "services/storage/split_files.h"
#include "utils/json.h"

namespace nubelia {

inline constexpr int kDbSizeThresholdMb = 50;
inline constexpr std::int64_t kDbSizeThresholdBytes = std::int64_t{kDbSizeThresholdMb} * 1024 * 1024;

// Archive files: kArchivePrefix, local time stamp "%Y%m%d_%H%M%S" (then "_<n>" when that
// name was taken), kArchiveSuffix (invoice_archives.h).

struct DatabaseManagerOptions {
  // Folder of the archives; empty means the database file's folder.
  std::string archive_dir;
  // Called with the size in megabytes when a split goes ahead, before the queue drain.
  std::function<void(double size_mb)> on_split_required;
  // Called with the result after a split that replaced the live file.
  std::function<void(const Json& result)> on_split_complete;
  // Told each step the split reaches ("locked", "archived", "built", "checked",
  // "side_files_removed", "renamed"); a failure it throws fails the split there (tests).
  std::function<void(std::string_view step)> split_step;
  std::function<std::chrono::system_clock::time_point()> clock;  // default: the system clock
  // How long the split waits for the store's other connections to close.
  std::chrono::milliseconds lock_wait{30000};
};

class DatabaseManager {
 public:
  // The records the drain submitted and those that failed; nullopt when no drain happened.
  using QueueDrain = std::function<std::optional<std::pair<std::int64_t, std::int64_t>>()>;

  // Creates the archive folder with its parents; a failure to do so is thrown.
  explicit DatabaseManager(std::string db_path, DatabaseManagerOptions options = {});

  const std::string& db_path() const { return db_path_; }
  const std::string& archive_dir() const { return archive_dir_; }
  // Removes what a killed split left: its work files beside the live file and the partial
  // archive copy in the archive folder; nothing else. For the holder of the data folder's
  // lock, at start. Answers the removed paths.
  static std::vector<std::filesystem::path> remove_stale_work_files(const std::filesystem::path& db_path,
                                                                    const std::filesystem::path& archive_dir);

  // Megabytes of 1,048,576 bytes, unrounded; 0.0 when there is no file.
  double get_db_size_mb() const;
  bool needs_split() const;
  // Measures, and past the limit (or when forced) announces, drains the queue and splits.
  // Answers the split result record; expected failures are answered, not thrown. A split
  // declined because what must stay is past the limit by itself answers `reason`
  // "kept_rows_over_limit" with its `error`.
  Json check_and_split_if_needed(const QueueDrain& process_queue = {}, bool force = false);

  // The archives of the folder that the live file does not list as noted (those of splits
  // made before each split noted its archive's numbers): each one's invoice numbers noted
  // as archived (issuing refuses them, numbering goes on after them) and its name listed,
  // so that it is read once. An archive that cannot be read is logged, skipped, never
  // written to, and read again at a later call. For the start, before any issue.
  struct ArchiveNoting {
    std::vector<std::string> noted;       // file names
    std::vector<std::string> unreadable;  // file names, tried again next time
  };
  ArchiveNoting note_unnoted_archives() const;

  // Archive entries (filename, path, size_mb, created_at, invoice_count), newest name first.
  std::vector<Json> list_archives() const;
  // The archive's invoices other than seeds, highest id first; empty when unreadable.
  std::vector<ArchivedInvoice> get_archive_invoices(const std::string& archive_path) const;
  // Deletes an archive file of the archive folder; anything else is refused (false).
  bool delete_archive(const std::string& archive_path) const;

 private:
  Json perform_split();
  void step(std::string_view name) const;

  std::string db_path_;
  std::string archive_dir_;
  DatabaseManagerOptions options_;
};

}  // namespace nubelia
