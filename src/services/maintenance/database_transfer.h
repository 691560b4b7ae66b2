#pragma once
// A database file chosen by the user put in the live store's place.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/storage/database_file.h"
#include "services/storage/split_files.h"
#include "utils/json.h"

namespace nubelia {

enum class DatabaseImportCode {
  imported,
  source_not_found,
  no_current_db,  // the live store has no file (yet)
  no_space,       // the disk holding the live file is full
};

struct DatabaseImport {
  DatabaseImportCode code = DatabaseImportCode::imported;
  std::string backup_name;       // the file name of the replaced store's safety copy
  StoreLoss loss;                // what the replaced store held that the source lacks
  ReplacedStoreCarry carried;    // what the imported store took over from the replaced one
  std::filesystem::path folder;  // no_space: the folder whose disk is full
  // Imported, but the rename may not survive a power cut: what to tell the user.
  std::optional<std::string> durability_doubt;
};

// The steps of an import that read or write the whole file, in their order.
enum class DatabaseImportStep {
  copying,        // the chosen file copied beside the live one
  checking,       // SQLite's whole check of the chosen file, in that copy of it
  checking_copy,  // the copy brought to the current layout and its structure checked
  replacing,      // the live file kept as a safety copy and the copy put in its place
};
// The text a step is told by: "copying", "checking", "checking_copy", "replacing".
const char* database_import_step_name(DatabaseImportStep step);

// Told as an import goes: each step as it begins, with the pages done of the chosen file's
// pages (the copy also after each piece of it).
class DatabaseImportProgress {
 public:
  virtual ~DatabaseImportProgress() = default;
  virtual void reached(DatabaseImportStep step, std::uint64_t pages_done, std::uint64_t total_pages) = 0;
};

// Puts the source in the place of the live file `live_path`, once the source has passed the
// application's checks: SQLite's whole check of the chosen file, then the copy of exactly
// that image, brought to the current layout, checked by its structure; the replaced file is
// kept as a numbered safety copy beside it. A refused source changes nothing. Throws
// DataFolderInUse when another process holds the folder; any other failure than a full
// disk is thrown too (among them a source that is the live file or no regular file).
DatabaseImport import_database_file(const std::string& source, const std::string& live_path,
                                    DatabaseImportProgress* progress = nullptr);

}  // namespace nubelia
