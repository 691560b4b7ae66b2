#include "utils/resource_utils.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include "utils/json.h"

namespace nubelia {
namespace fs = std::filesystem;
namespace {

constexpr const char* kMarker = "visual_resources";
// Development runs search upward from the resource folder of the source tree.
constexpr const char* kSourceResources = NUBELIA_SOURCE_DIR "/resources";

// The working folder is consulted only as a late choice; a vanished one fails then.
const fs::path& working_folder(const RunLayout& layout) {
  if (layout.cwd.empty()) {
    throw fs::filesystem_error("cannot read the current working folder", layout.cwd_error);
  }
  return layout.cwd;
}

bool has_marker(const fs::path& folder) {
  std::error_code ec;
  return !folder.empty() && fs::exists(folder / kMarker, ec);
}

fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe;
  return {};
}

// One-entry caches; a failed computation stores nothing.
std::mutex g_cache_mutex;
std::optional<std::string> g_base_path;
std::optional<std::string> g_data_dir;

}  // namespace

fs::path normalize_path(const fs::path& path) {
  fs::path out = path.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty last part; drop it.
  std::string text = out.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? fs::path(".") : fs::path(text);
}

fs::path find_resource_base(const RunLayout& layout) {
  if (layout.self_extracting) return layout.unpack_folder;
  if (layout.packaged) {
    fs::path exe_dir = layout.executable.parent_path();
    fs::path bundle_resources = normalize_path(exe_dir / ".." / "Resources");
    if (has_marker(bundle_resources)) return bundle_resources;
    if (has_marker(exe_dir)) return exe_dir;
    if (!layout.main_entry_file.empty()) {
      fs::path main_dir = fs::absolute(layout.main_entry_file).parent_path();
      if (has_marker(main_dir)) return main_dir;
    }
    if (has_marker(working_folder(layout))) return layout.cwd;
    return exe_dir;
  }
  fs::path folder = fs::absolute(layout.source_start);
  for (int i = 0; i < 5; ++i) {
    if (has_marker(folder)) return folder;
    fs::path parent = folder.parent_path();
    if (parent == folder) break;
    folder = parent;
  }
  return working_folder(layout);
}

bool is_self_extracting() { return false; }  // never shipped as a self-unpacking archive

// The same build setting that decides the kind of run for the data folders.
bool is_compiled_build() {
#ifdef NUBELIA_DEVELOPMENT_RUN
  return false;
#else
  return true;
#endif
}

bool is_packaged() { return is_self_extracting() || is_compiled_build(); }

RunLayout current_run_layout() {
  RunLayout layout;
  layout.self_extracting = is_self_extracting();
  layout.packaged = is_packaged();
  layout.executable = executable_path();
  layout.source_start = kSourceResources;
  layout.cwd = fs::current_path(layout.cwd_error);
  return layout;
}

std::string get_base_path() {
  {
    std::lock_guard lock(g_cache_mutex);
    if (g_base_path) return *g_base_path;
  }
  // Computed outside the lock; two first callers both reach the same answer.
  std::string base = find_resource_base(current_run_layout()).string();
  std::lock_guard lock(g_cache_mutex);
  if (!g_base_path) g_base_path = base;
  return *g_base_path;
}

std::string resource_path(const std::string& relative_path) {
  return normalize_path(fs::path(get_base_path()) / relative_path).string();
}

bool resource_exists(const std::string& relative_path) {
  std::error_code ec;
  return fs::exists(resource_path(relative_path), ec);
}

std::string get_resource_dir(const std::string& relative_dir) { return resource_path(relative_dir); }

std::string get_data_dir() {
  {
    std::lock_guard lock(g_cache_mutex);
    if (g_data_dir) return *g_data_dir;
  }
  std::string dir = "data";
  if (is_packaged()) {
    const char* home = std::getenv("HOME");
    fs::path path = fs::path(home ? home : "") / "Desktop" / "Nubelia" / "data";
    fs::create_directories(path);  // throws when it cannot be created
    dir = path.string();
  }
  std::lock_guard lock(g_cache_mutex);
  if (!g_data_dir) g_data_dir = dir;
  return *g_data_dir;
}

Json debug_resource_info() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return {
      {"is_packaged", is_packaged()},
      {"is_self_extracting", is_self_extracting()},
      {"is_compiled_build", is_compiled_build()},
      {"executable", executable_path().string()},
      {"packaged_marker", nullptr},
      {"unpack_folder", nullptr},
      {"base_path", get_base_path()},
      {"cwd", ec ? "" : cwd.string()},
      {"visual_resources_exists", resource_exists("visual_resources")},
      {"icons_exists", resource_exists("visual_resources/icons")},
  };
}

}  // namespace nubelia
