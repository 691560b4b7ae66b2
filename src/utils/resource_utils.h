#pragma once
// Finds the read-only resource folder (the one holding "visual_resources") in every way the
// application runs: inside a macOS bundle, beside an installed executable, or from the
// source tree during development.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include "utils/json.h"

namespace nubelia {

// How the process runs, as the base-path search needs it.
struct RunLayout {
  bool self_extracting = false;
  bool packaged = false;
  std::filesystem::path unpack_folder;    // only when self_extracting
  std::filesystem::path executable;       // path of the running executable
  std::filesystem::path main_entry_file;  // empty when the entry lies in the executable
  std::filesystem::path source_start;     // first folder of the development-tree search
  std::filesystem::path cwd;              // current working folder; empty when it is gone
  std::error_code cwd_error;              // why cwd is empty
};

// The base-path rules applied to a given layout (no caching).
std::filesystem::path find_resource_base(const RunLayout& layout);

// This process's layout.
RunLayout current_run_layout();

bool is_self_extracting();
bool is_compiled_build();
bool is_packaged();
inline bool is_frozen() { return is_packaged(); }

// Resource base of this process, computed at first use and kept.
std::string get_base_path();

// Base joined with `relative_path` (an absolute argument replaces the base), normalised
// lexically; the disk is not consulted.
std::string resource_path(const std::string& relative_path);
bool resource_exists(const std::string& relative_path);
std::string get_resource_dir(const std::string& relative_dir);

// Writable folder: ~/Desktop/Nubelia/data (created) when packaged, else "data".
std::string get_data_dir();

Json debug_resource_info();

// Lexical normalisation: drops "." parts and repeated separators, lets "name/.." cancel.
std::filesystem::path normalize_path(const std::filesystem::path& path);

}  // namespace nubelia
