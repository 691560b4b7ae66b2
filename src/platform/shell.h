#pragma once
// Process entry after logging is in place: the entry-password gate, the bridge object, the
// main window and its event emitter, the GUI loop and shutdown. Answers the exit code:
// 0 normal end, 1 gate refused (or a start-up failure, which the caller turns into 1),
// 2 web-view component missing, 3 the GUI loop failed.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nubelia::api {
class AppApi;
class PageWindow;
}  // namespace nubelia::api

namespace nubelia::platform {

int run_main(const std::vector<std::string>& args);

// Where the page bundle's entry may lie, in the order tried.
std::vector<std::filesystem::path> bundle_candidates(const std::string& entry);

// The one-shot start-up hooks: the event log's start-up entry, then both chain checks (the
// whole invoice chain), then SQLite's check of the database file, then the store's upgrade
// work left for after the window (planner statistics, the values of added columns); a
// failure of any is logged and the others still run.
void run_startup_event_hooks(api::AppApi& bridge);

// Once the page of `page` has loaded, the bridge checks the quarterly alerts and tells the
// page about those active (see AppApi::start_alert_check); a failure to schedule is logged.
void check_alerts_once_loaded(const std::shared_ptr<api::AppApi>& bridge, api::PageWindow& page);

std::string resolve_index_url(bool dev_mode);
std::string resolve_login_url(bool dev_mode);

}  // namespace nubelia::platform
