// A chosen database file put in the live store's place, and the invoices the export writes.
#include "services/maintenance/database_transfer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>
#include <utility>

#include <SQLiteCpp/Transaction.h>

#include "services/storage/database.h"
#include "services/storage/split_files.h"
#include "utils/data_folder_lock.h"
#include "utils/disk_space.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;

// How long an import waits for the store's other connections to close.
constexpr std::chrono::milliseconds kImportLockWait{30000};

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// The copy's pieces told as the copying step's pages.
class CopyPages : public CopyProgress {
 public:
  explicit CopyPages(DatabaseImportProgress& progress) : progress_(progress) {}
  void copied(std::uint64_t pages, std::uint64_t total_pages) override {
    progress_.reached(DatabaseImportStep::copying, pages, total_pages);
  }

 private:
  DatabaseImportProgress& progress_;
};

// Puts the checked source in the live file's place. The chosen file is read once: copied
// inside one read transaction to an owner-only temporary file beside the live one, so the
// copy is byte for byte one image of it (a writer of the chosen file meanwhile changes
// nothing in it). That image then gets SQLite's whole check while its pages are still in
// the system's cache (before, only what the file holds is looked at, so a file of another
// application is refused before anything is copied); it is brought to the current layout and
// checked again by its structure (its indexes were compared with their tables in the image).
// Only then, under the store's exclusive lock, is the live file settled and kept as a safety
// copy, its side files removed and the temporary file renamed over it. Answers the safety
// copy's file name and what the replaced file held that the source lacks (the replaced
// file's numbers, chain tails and bindings are carried into the source); once the rename is
// done the import stands, and a folder that cannot be synced is told in `durability_doubt`
// rather than thrown.
std::pair<std::string, StoreLoss> replace_live_database(const fs::path& source, const fs::path& live,
                                                        ReplacedStoreCarry& carried,
                                                        std::optional<std::string>& durability_doubt,
                                                        DatabaseImportProgress* progress) {
  // No other process works on the folder meanwhile (this one holds it while it runs).
  const auto folder = DataFolderLock::take(live.parent_path());
  std::uint64_t pages = 0;
  const auto reached = [&](DatabaseImportStep step, std::uint64_t done) {
    if (progress) progress->reached(step, done, pages);
  };
  std::optional<TempDatabaseFile> temp;
  {
    SQLite::Database chosen = open_database(source.string(), SQLite::OPEN_READONLY);
    SQLite::Transaction snapshot(chosen, SQLite::TransactionBehavior::DEFERRED);
    pages = static_cast<std::uint64_t>(chosen.execAndGet("PRAGMA page_count").getInt64());
    check_application_database(chosen, "The chosen file", IntegrityCheck::none);
    // Copied page by page, so memory stays flat whatever the file's size.
    reached(DatabaseImportStep::copying, 0);
    std::optional<CopyPages> copied;
    if (progress) copied.emplace(*progress);
    temp.emplace(live, kImportWorkMark, TempDatabaseFile::CopyOf{chosen, kImportLockWait, copied ? &*copied : nullptr});
  }
  // Checked before anything is touched: a refused file changes nothing (its copy goes).
  reached(DatabaseImportStep::checking, pages);
  {
    SQLite::Database image = open_database(temp->path(), SQLite::OPEN_READONLY);
    check_application_database(image, "The chosen file", IntegrityCheck::whole);
  }
  reached(DatabaseImportStep::checking_copy, pages);
  { Database migrated(temp->path()); }
  // The chosen file's rows are counted, whatever count it held.
  recount_invoice_rows(temp->path());
  Database::forget_schema_state(temp->path());
  {
    SQLite::Database copy = open_database(temp->path(), SQLite::OPEN_READONLY);
    check_application_database(copy, "The chosen file", IntegrityCheck::structure_only);
  }
  reached(DatabaseImportStep::replacing, pages);
  ExclusiveAccess access = Database::lock_exclusive(live.string(), kImportLockWait);
  settle_database_file(live.string());
  StoreLoss loss = compare_replaced_store(live.string(), temp->path());
  // Nothing issued in the replaced store is issued again from the imported one: its
  // numbers, chains and bindings go on where the replaced store left them.
  carried = carry_replaced_store(live.string(), temp->path(), "database_import");
  // The year is part of the name and a counter follows a taken one: no import overwrites
  // an earlier safety copy.
  const std::string kept = keep_numbered_copy(
      live, (live.parent_path() / ("invoices_" + local_now_text("%d_%m_%Y_%H_%M_%S"))).string(), ".db");
  loss.kept_in = kept;  // what the imported file lacks is kept whole there
  remove_database_side_files(live);
  // A process waiting for this database meets the imported file locked as well.
  const auto replacing = folder->replacing(temp->path());
  temp->rename_over(live);
  durability_doubt = sync_replacement(live, "The database");
  Database::forget_schema_state(live.string());
  return {fs::path(kept).filename().string(), std::move(loss)};
}

}  // namespace

const char* database_import_step_name(DatabaseImportStep step) {
  switch (step) {
    case DatabaseImportStep::checking: return "checking";
    case DatabaseImportStep::copying: return "copying";
    case DatabaseImportStep::checking_copy: return "checking_copy";
    case DatabaseImportStep::replacing: return "replacing";
  }
  return "";
}

DatabaseImport import_database_file(const std::string& src, const std::string& current,
                                    DatabaseImportProgress* progress) {
  DatabaseImport out;
  std::error_code ec;
  if (!fs::exists(src, ec)) {
    out.code = DatabaseImportCode::source_not_found;
    return out;
  }
  if (current.empty() || !fs::exists(current, ec)) {
    out.code = DatabaseImportCode::no_current_db;
    return out;
  }
  const fs::path live = fs::absolute(current);
  if (same_file(src, live)) throw std::runtime_error("The chosen file is the database in use");
  if (!fs::is_regular_file(src, ec)) throw std::runtime_error("The chosen path is not a file: " + src);
  try {
    std::tie(out.backup_name, out.loss) = replace_live_database(src, live, out.carried, out.durability_doubt, progress);
  } catch (const DataFolderInUse&) {
    throw;
  } catch (const std::exception& e) {
    // The chosen file is copied beside the live one, and the live one kept as a copy.
    const auto needed = fs::file_size(src, ec);
    if (!is_no_space(e, live.parent_path(), ec ? 0 : needed)) throw;
    out.code = DatabaseImportCode::no_space;
    out.folder = live.parent_path();
  }
  return out;
}

}  // namespace nubelia
