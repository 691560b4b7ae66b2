/*
 * Works out the folders for the application's files, its data and its backups. An override set in
 * the process comes first, then NUBELIA_DATA_DIR, then the platform's usual place. An override
 * moves all three folders together, while without one they may lie in separate trees.
 * DataFolders::resolve() fixes the paths once, and data() creates folders when they are asked for.
 */
#include "config/data_folders.h"

#include "utils/data_folder_lock.h"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <appmodel.h>
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace nubelia {
namespace fs = std::filesystem;
namespace {

// Function-local statics are built on first use, so the override also works during the start-up of
// other static objects. Hold this mutex for every access to override_slot().
std::mutex& override_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<fs::path>& override_slot() {
  static std::optional<fs::path> folder;
  return folder;
}

// Unset and empty variables both give empty text, so callers test one case.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::optional<fs::path> overridden_dir() {
  {
    std::lock_guard lock(override_mutex());
    // The copy is made while the lock is held, so a concurrent change cannot disturb it.
    if (override_slot()) return override_slot();
  }
  auto from_env = env("NUBELIA_DATA_DIR");
  if (!from_env.empty()) return fs::path(from_env);
  return std::nullopt;
}

// Tries the environment first; elsewhere than on Windows the password database follows, then the
// current folder.
fs::path home_dir() {
#ifdef _WIN32
  auto profile = env("USERPROFILE");
  if (!profile.empty()) return profile;
  return fs::path(env("HOMEDRIVE") + env("HOMEPATH"));
#else
  auto home = env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
#endif
}

}  // namespace

// Passing nullopt clears the override, and NUBELIA_DATA_DIR counts again. DataFolders objects
// already resolved keep their paths.
void set_app_data_dir_override(std::optional<fs::path> folder) {
  std::lock_guard lock(override_mutex());
  override_slot() = std::move(folder);
}

bool app_data_dir_overridden() { return overridden_dir().has_value(); }

std::string get_msix_package_family_name() {
#ifdef _WIN32
  UINT32 length = 0;
  // The first call has no buffer and just asks for the length. Any other answer, such as that of
  // an unpackaged process, gives empty text.
  if (GetCurrentPackageFamilyName(&length, nullptr) != ERROR_INSUFFICIENT_BUFFER) return {};
  std::wstring name(length, L'\0');
  if (GetCurrentPackageFamilyName(&length, name.data()) != ERROR_SUCCESS) return {};
  // The reported length includes the terminator, which must not end up in the path: 11 becomes 10
  // characters.
  name.resize(length > 0 ? length - 1 : 0);
  return fs::path(name).string();
#else
  return {};
#endif
}

// An overridden folder is returned as given, without being created. The macOS branch creates its
// folder and may throw, which resolve() handles.
fs::path get_app_data_dir() {
  if (auto dir = overridden_dir()) return *dir;
#if defined(NUBELIA_DEVELOPMENT_RUN)
  return fs::path(NUBELIA_SOURCE_DIR);
#elif defined(__APPLE__)
  auto dir = home_dir() / "Library" / "Application Support" / "Nubelia";
  fs::create_directories(dir);
  return dir;
#elif defined(__linux__)
  // The XDG base directory rules: an absolute XDG_DATA_HOME, else ~/.local/share.
  auto xdg = env("XDG_DATA_HOME");
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg) / "nubelia";
  return home_dir() / ".local" / "share" / "nubelia";
#else
  auto local = env("LOCALAPPDATA");
  if (!local.empty()) {
    auto family = get_msix_package_family_name();
    // Windows redirects a packaged app's local data to this folder, so the real location is named
    // directly.
    if (!family.empty()) return fs::path(local) / "Packages" / family / "LocalCache" / "Local" / "Nubelia";
    return fs::path(local) / "Nubelia";
  }
  return home_dir() / ".nubelia";
#endif
}

DataFolders::DataFolders(fs::path app, fs::path data, fs::path backups, bool moved)
    : app_(std::move(app)), data_(std::move(data)), backups_(std::move(backups)), moved_(moved) {}

// For "/x" this gives "/x/data" and "/x/backups", with the moved flag set.
DataFolders DataFolders::moved_to(const fs::path& app) { return DataFolders(app, app / "data", app / "backups", true); }

DataFolders DataFolders::resolve() {
  // A moved data folder takes its backups along, as it takes the settings and the database.
  if (auto dir = overridden_dir()) return moved_to(*dir);
  fs::path app;
  try {
    app = get_app_data_dir();
  } catch (const fs::filesystem_error& e) {
    // The folder could not be created; its path is still the answer, and the first write
    // there says why.
    app = e.path1();
  }
  fs::path data = app / "data";
#if defined(__APPLE__) && !defined(NUBELIA_DEVELOPMENT_RUN)
  data = home_dir() / "Desktop" / "Nubelia" / "data";
#endif
  const char* home = std::getenv("HOME");
  // The backup base comes from HOME itself, not home_dir(); when that is unset or empty, the
  // current folder serves.
  const fs::path base = home && *home ? fs::path(home) : fs::current_path();
  return DataFolders(app, std::move(data), base / ".local" / "share" / "Nubelia" / "backups", false);
}

// An empty name means the data folder itself. Missing parents are created too, on each call.
std::string DataFolders::data(const std::string& name) const {
  fs::path folder = name.empty() ? data_ : data_ / name;
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows at the caller's own write
  return folder.string();
}

// Going through data() creates the folder first, though not the database file.
std::string DataFolders::database_file() const { return (fs::path(data()) / kDatabaseFileName).string(); }

}  // namespace nubelia
