#pragma once
// Where the application keeps its files.
//
// get_app_data_dir(): the private per-user folder that holds the settings file.
//   Installed run: macOS ~/Library/Application Support/Nubelia (created here);
//   Windows %LOCALAPPDATA%\Nubelia (inside the package's LocalCache for an MSIX install);
//   Linux $XDG_DATA_HOME/nubelia (default ~/.local/share/nubelia); other systems ~/.nubelia.
//   Development run (built with -DNUBELIA_DEVELOPMENT_RUN=ON): the root of the source tree.
// get_data_subdir(name): the user-visible data folder (database, documents, exports) or its
//   subfolder `name`, created on demand. macOS installed: ~/Desktop/Nubelia/data; elsewhere
//   the "data" folder inside get_app_data_dir().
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

// Never fails: the path comes back even when the folder could not be created.
std::string get_data_subdir(const std::string& name = "");

// The MSIX package family name of this process (Windows), else the empty text.
std::string get_msix_package_family_name();

// In-process override of the application data folder; nullopt removes it.
void set_app_data_dir_override(std::optional<std::filesystem::path> folder);

// True when NUBELIA_DATA_DIR or set_app_data_dir_override() places the folders.
bool app_data_dir_overridden();

}  // namespace nubelia
