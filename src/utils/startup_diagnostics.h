#pragma once
// The two start-up logs: the breadcrumb file "nubelia_react_diag.log", written line by
// line so a start-up that dies early still leaves a trail, and the application log
// "nubelia_react.log" that every logger also writes to.
#include <filesystem>
#include <string>

namespace nubelia {

// TEMP when set (the empty text gives bare names in the working folder), else the
// system's temporary folder, so a launch from a desktop keeps its logs.
std::filesystem::path startup_log_folder();

// Fixes the diagnostic file for the rest of the process (once, at start-up).
void set_diag_log(const std::filesystem::path& path);
const std::filesystem::path& diag_log();

// Appends "[<local ISO time>] msg"; never fails.
void diag(const std::string& msg);

// Adds "nubelia_react.log" in the log folder to every logger; left out silently when it
// cannot be opened. Answers whether the file is written.
bool install_app_log_file();

}  // namespace nubelia
