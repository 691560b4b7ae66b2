#pragma once
// Where the application keeps its files.
//
// get_app_data_dir(): the private per-user folder that holds the settings file.
//   Installed run: macOS ~/Library/Application Support/Nubelia (created here);
//   Windows %LOCALAPPDATA%\Nubelia (inside the package's LocalCache for an MSIX install);
//   Linux $XDG_DATA_HOME/nubelia (default ~/.local/share/nubelia); other systems ~/.nubelia.
//   Development run (built with -DNUBELIA_DEVELOPMENT_RUN=ON): the root of the source tree.
// DataFolders: the folders of one data set (settings, data, backups). The composition root
//   resolves them once (DataFolders::resolve) and hands them to each service and page family
//   that writes there, so two sets built in one process stay apart. The data folder (database,
//   documents, exports): macOS installed ~/Desktop/Nubelia/data; elsewhere the "data" folder
//   inside get_app_data_dir().
//
// Override (tests, portable use): when the environment variable NUBELIA_DATA_DIR is set
// and not empty, or set_app_data_dir_override() was given a folder (which wins), that
// folder is the application data folder on every platform: the settings file lives in it
// and the data folder is its "data" subfolder. A store whose folder is overridden keeps
// secrets in its owner-only settings file rather than the platform's credential store,
// so test runs never touch the user's keyring.
#include <filesystem>
#include <optional>
#include <string>

namespace nubelia {

// Throws std::filesystem::filesystem_error when the macOS folder cannot be created.
std::filesystem::path get_app_data_dir();

class DataFolders {
 public:
  // `app` holds the settings file, `data` the database, documents and exports, `backups` the
  // backups; `moved` says the set was placed by hand (NUBELIA_DATA_DIR, the in-process
  // override, a test), whose secrets stay in its settings file.
  DataFolders(std::filesystem::path app, std::filesystem::path data, std::filesystem::path backups, bool moved);

  // A set placed in `app`: the data in its "data", the backups in its "backups".
  static DataFolders moved_to(const std::filesystem::path& app);
  // The folders of this process: the override or NUBELIA_DATA_DIR when set, else the
  // platform's. Never fails: a folder that cannot be created is still named.
  static DataFolders resolve();

  const std::filesystem::path& app() const { return app_; }
  // The data folder or its subfolder `name`, created on demand. Never fails: the path comes
  // back even when the folder could not be created (the caller's own write shows it).
  std::string data(const std::string& name = "") const;
  // The database file: invoices.db in the data folder.
  std::string database_file() const;
  const std::filesystem::path& backups() const { return backups_; }
  bool moved() const { return moved_; }

 private:
  std::filesystem::path app_;
  std::filesystem::path data_;
  std::filesystem::path backups_;
  bool moved_ = false;
};

// The MSIX package family name of this process (Windows), else the empty text.
std::string get_msix_package_family_name();

// In-process override of the application data folder; nullopt removes it.
void set_app_data_dir_override(std::optional<std::filesystem::path> folder);

// True when NUBELIA_DATA_DIR or set_app_data_dir_override() places the folders.
bool app_data_dir_overridden();

}  // namespace nubelia
