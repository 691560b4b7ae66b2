#pragma once
// Paths the page names. The page is outside input: a path it gives is resolved first
// (links and ".." of the part that exists) and only then compared with the folders it may
// reach.
//
// Write destinations: a path the page names is written only when it is exactly a path the
// native save dialog answered to this page, when it lies inside a folder the user picked
// in the folder dialog, or when it lies inside the data folder's export folders
// ("exports" and "reports"). Even then it is never the database or its
// -journal, -wal and -shm files, nor the settings file (which also holds the secrets when
// no credential store answers), never inside the application's own folders (the data
// folder outside its export folders: records, documents, archives and pre-restore copies;
// the backups), and never an existing link, FIFO, device or folder.
// A picked folder that holds the data folder does not open it. The caller writes the
// checked path with write_page_export(), which never replaces an existing file: the export
// takes the first free name ("name.zip", "name_2.zip", ...).
//
//   const PageDestination dest = page_destination(api, page_text(args[1]));
//   if (!dest) return refusal(dest.reason());
//   const auto written = write_page_export(dest.path, [&](const auto& file) { write(file); });
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/data_folders.h"

namespace nubelia {
class SecureConfig;
}  // namespace nubelia

namespace nubelia::api {

// The paths the native save dialog answered to this page, newest last. Thread-safe: page
// calls run on worker threads.
class SaveDialogAnswers {
 public:
  // Only the latest answers are kept: the page writes to a chosen file right after choosing it.
  static constexpr std::size_t kKept = 32;

  // Notes a dialog answer; an empty answer (cancelled) notes nothing.
  void remember(const std::string& path);
  // True when `path` is, character for character, one of the kept answers.
  bool contains(const std::string& path) const;
  // True when the resolved path lies inside a kept answer that is a folder now (one the
  // user picked in the folder dialog); both are resolved (links, "..") before the test.
  bool has_folder_containing(const std::filesystem::path& resolved) const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> answers_;
};

enum class DestinationRefusal {
  no_path,             // empty text
  unresolvable,        // relative, or its folder cannot be resolved
  protected_file,      // the database, its journal files or the settings file
  protected_folder,    // inside the application's own folders (see the top of this file)
  not_a_regular_file,  // an existing link, FIFO, socket, device or folder
  not_allowed,         // not a save-dialog answer, nor inside a picked folder or an export folder
};

// The page-answer reason of a refusal: "no_path", "unresolvable_path", "protected_file",
// "protected_folder", "not_a_regular_file", "destination_not_allowed".
const char* destination_reason(DestinationRefusal refusal);

// A checked destination: `path` is the resolved path to write, or `refusal` says why not.
struct PageDestination {
  std::filesystem::path path;
  std::optional<DestinationRefusal> refusal;

  explicit operator bool() const { return !refusal.has_value(); }
  const char* reason() const { return refusal ? destination_reason(*refusal) : ""; }
};

// What a destination is checked against; page_destination() fills it from the bridge.
struct DestinationRules {
  std::vector<std::filesystem::path> protected_files;  // as configured; resolved when checked
  std::vector<std::string> export_roots;               // canonical folders
  std::vector<std::string> closed_roots;               // canonical; export_roots inside them stay open
  const SaveDialogAnswers* dialog_answers = nullptr;
};

// The one check of a write destination named by the page (see the top of this file).
// `database_path` (the database file) and `config` name the files no page write may replace;
// either may be empty.
PageDestination page_destination(const DataFolders& data, const std::string& database_path, const SecureConfig* config,
                                 const SaveDialogAnswers& dialog_answers, const std::string& page_path);
PageDestination check_destination(const std::string& page_path, const DestinationRules& rules);

// A folder the page names to write into: one the folder dialog answered to this page
// (character for character), or one inside the data folder's export folders once resolved;
// never one inside the application's own folders. nullopt when allowed.
std::optional<DestinationRefusal> page_folder_refusal(const DataFolders& data, const std::string& database_path,
                                                      const SaveDialogAnswers& dialog_answers,
                                                      const std::string& page_folder);

// The application's own folders, canonical, looked up afresh: the data folder, the folder of
// the database (its archives and pre-restore copies lie beside it) and the backups folder.
// Page-named writes stay out of them, except for export_folder_roots().
std::vector<std::string> closed_folder_roots(const DataFolders& data, const std::string& database_path);

// Writes an export to a temporary file beside `wanted` (through `write`, which gets the
// temporary path, with the same extension) and gives it the first free name of `wanted`,
// "<stem>_2<ext>", "<stem>_3<ext>", ...: an existing file is never replaced, and nobody sees
// a half-written file. The file is synced before it gets its name and the folder after, so
// an export answered is on the disk. Answers the path written; the temporary file (and a
// name whose folder could not be synced) is removed on failure.
std::filesystem::path write_page_export(const std::filesystem::path& wanted,
                                        const std::function<void(const std::filesystem::path&)>& write);

// The folders that take page-named writes: the data folder's "exports" and "reports",
// canonical, looked up (and created) afresh at each call.
std::vector<std::string> export_folder_roots(const DataFolders& data);

// The canonical forms of the data folder's subfolders `names` ("" is the data folder),
// looked up (and created) afresh; one whose lookup fails or answers nothing is left out.
std::vector<std::string> canonical_data_folders(const DataFolders& data, const std::vector<std::string>& names);

// An absolute path with its links and ".." followed as far as it exists; nullopt for a
// relative or empty path or one that cannot be resolved. A trailing "/" is dropped.
std::optional<std::filesystem::path> resolve_page_path(const std::string& given);

// Keeps a path inside an allowed folder: both are resolved (links, "..") first.
bool path_within(const std::string& candidate, const std::string& root);

// The folders the page may have files read from or shown: the data folder and its
// "contracts", "archives", "reports", "invoices" and "budgets", canonical, looked up
// (and created) afresh at each call; a lookup that fails or answers nothing is left out.
std::vector<std::string> read_file_allowlist_roots(const DataFolders& data);

// True when the resolved path lies inside (or is) one of the canonical `roots`.
bool within_any(const std::filesystem::path& resolved, const std::vector<std::string>& roots);

// ---- files the page names for an import -----------------------------------------------------
//
// An import (CSV/XLSX rows, a contract PDF, a received invoice) reads a file the page names
// only when the open dialog answered that very path to this page (character for character),
// or when it lies, resolved, inside the data folder's import folder ("imports", looked up
// without being created); never the database, its journal files or the settings file.
bool page_import_allowed(const DataFolders& data, const std::string& database_path, const SecureConfig* config,
                         const SaveDialogAnswers& open_dialog_answers, const std::string& page_path);

// Why a CSV or XLSX file the page names for an import is refused before it is read:
// "no_path", then "file_not_picked" (page_import_allowed says no); nullptr when it may be read.
const char* page_import_refusal(const DataFolders& data, const SecureConfig* config,
                                const SaveDialogAnswers& open_dialog_answers, const std::string& page_path);

// The canonical import folders of the data folder; empty when none exists.
std::vector<std::string> import_folder_roots(const DataFolders& data);

// ---- read sources ---------------------------------------------------------------------------
//
// A file the page asks to read: resolved first (links and ".."; a relative path from the
// working folder), then it must lie inside one of the allowed folders, and it is never the
// database or its journal files nor the settings file, wherever they lie. It is opened
// without following a link put at its name after the test, and checked again by identity
// once open.

enum class SourceRefusal {
  not_allowed,  // not resolvable, outside every allowed folder, or a protected file
  not_found,    // no regular file there
};

struct SourceRules {
  std::vector<std::filesystem::path> protected_files;  // as configured; resolved when checked
  std::vector<std::string> roots;                      // canonical folders
};

// An open regular file, or why not. Owns the descriptor.
class PageSource {
 public:
  PageSource() = default;
  PageSource(PageSource&& other) noexcept;
  PageSource& operator=(PageSource&& other) noexcept;
  ~PageSource();

  std::filesystem::path path;  // resolved
  std::uint64_t size = 0;
  std::optional<SourceRefusal> refusal;

  explicit operator bool() const { return !refusal.has_value(); }
  // The whole file; throws std::system_error when it cannot be read.
  std::string read_all() const;

 private:
  friend PageSource open_page_source(const std::string&, const SourceRules&);
  int fd_ = -1;
};

// The rules of page reads: the allow-list folders and the files of `database_path` and `config`.
SourceRules page_source_rules(const DataFolders& data, const std::string& database_path, const SecureConfig* config);
PageSource open_page_source(const std::string& page_path, const SourceRules& rules);

}  // namespace nubelia::api
