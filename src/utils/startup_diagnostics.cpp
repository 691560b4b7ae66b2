/*
 * Decides where the start-up logs go and writes the breadcrumbs. The breadcrumb file's path lives
 * in one static inside diag_path, which set_diag_log replaces and diag reads without a lock, so it
 * must be set before other threads write. install_app_log_file uses the same folder but leaves
 * that path alone.
 */
#include "utils/startup_diagnostics.h"
#include "utils/timezone.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "utils/logging.h"

namespace nubelia {
namespace {

std::filesystem::path& diag_path() {
  static std::filesystem::path path = startup_log_folder() / "nubelia_react_diag.log";
  return path;
}

}  // namespace

std::filesystem::path startup_log_folder() {
  if (const char* temp = std::getenv("TEMP")) return std::filesystem::path(temp);
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path() : tmp;
}

void set_diag_log(const std::filesystem::path& path) { diag_path() = path; }
const std::filesystem::path& diag_log() { return diag_path(); }

void diag(const std::string& msg) {
  try {
    // Opened and closed for each message, so a line has left the process's buffer before start-up
    // goes on.
    std::ofstream out(diag_path(), std::ios::app | std::ios::binary);
    if (!out) return;
    out << "[" << local_iso_now() << "] " << msg << "\n";
  } catch (...) {
    // Breadcrumbs must never disturb start-up.
    log_swallowed(*get_logger("utils.startup_diagnostics"), "Writing a start-up breadcrumb");
  }
}

bool install_app_log_file() {
  auto path = startup_log_folder() / "nubelia_react.log";
  // A missing folder must not be created here: the log is then left out.
  auto parent = path.parent_path();
  std::error_code ec;
  // An empty parent means a bare name in the working folder, which needs no folder test.
  if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) return false;
  try {
    add_log_file(path.string());
    return true;
  } catch (...) {
    log_swallowed(*get_logger("utils.startup_diagnostics"), "Adding the log file " + path.string());
    return false;
  }
}

}  // namespace nubelia
