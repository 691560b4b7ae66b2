// A chosen database file put in the live store's place, and the invoices the export writes.
#include "services/maintenance/database_transfer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>
#include <utility>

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

// Puts the checked source in the live file's place. Its copy goes to an owner-only
// temporary file beside the live one, which is brought to the current layout and checked
// again; only then, under the store's exclusive lock, is the live file settled and kept as
// a safety copy, its side files removed and the temporary file renamed over it. Answers
// the safety copy's file name and what the replaced file held that the source lacks (the
// replaced file's numbers, chain tails and bindings are carried into the source); once
// the rename is done the import stands, and a folder that cannot be synced is told in
// `durability_doubt` rather than thrown.
std::pair<std::string, StoreLoss> replace_live_database(const fs::path& source, const fs::path& live,
                                                        ReplacedStoreCarry& carried,
                                                        std::optional<std::string>& durability_doubt) {
  // No other process works on the folder meanwhile (this one holds it while it runs).
  const auto folder = DataFolderLock::take(live.parent_path());
  // Checked before anything is touched: a refused file changes nothing.
  check_application_database(source.string(), "The chosen file");
  // Copied page by page, so memory stays flat whatever the file's size.
  SQLite::Database chosen = open_database(source.string(), SQLite::OPEN_READONLY);
  TempDatabaseFile temp(live, kImportWorkMark, TempDatabaseFile::CopyOf{chosen, kImportLockWait});
  { Database migrated(temp.path()); }
  // The chosen file's rows are counted, whatever count it held.
  recount_invoice_rows(temp.path());
  Database::forget_schema_state(temp.path());
  check_application_database(temp.path(), "The chosen file");
  ExclusiveAccess access = Database::lock_exclusive(live.string(), kImportLockWait);
  settle_database_file(live.string());
  StoreLoss loss = compare_replaced_store(live.string(), temp.path());
  // Nothing issued in the replaced store is issued again from the imported one: its
  // numbers, chains and bindings go on where the replaced store left them.
  carried = carry_replaced_store(live.string(), temp.path(), "database_import");
  // The year is part of the name and a counter follows a taken one: no import overwrites
  // an earlier safety copy.
  const std::string kept = keep_numbered_copy(
      live, (live.parent_path() / ("invoices_" + local_now_text("%d_%m_%Y_%H_%M_%S"))).string(), ".db");
  loss.kept_in = kept;  // what the imported file lacks is kept whole there
  remove_database_side_files(live);
  // A process waiting for this database meets the imported file locked as well.
  const auto replacing = folder->replacing(temp.path());
  temp.rename_over(live);
  durability_doubt = sync_replacement(live, "The database");
  Database::forget_schema_state(live.string());
  return {fs::path(kept).filename().string(), std::move(loss)};
}

}  // namespace

DatabaseImport import_database_file(const std::string& src, const std::string& current) {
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
    std::tie(out.backup_name, out.loss) = replace_live_database(src, live, out.carried, out.durability_doubt);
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
