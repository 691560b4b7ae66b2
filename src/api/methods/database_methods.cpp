// Page methods of the data screen: open_database_folder, pick_database_file,
// pick_directory, import_database, export_database, repair_seed, relaunch_app.
#include "api/methods/database_methods.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "api/data_folder_start.h"
#include "api/methods/batch_methods.h"
#include "api/page_answers.h"
#include "api/page_events.h"
#include "api/page_paths.h"
#include "api/page_values.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "services/invoicing/chain_seeds.h"
#include "services/maintenance/database_export.h"
#include "services/maintenance/database_transfer.h"
#include "utils/data_folder_lock.h"
#include "utils/logging.h"
#include "utils/os_utils.h"
#include "utils/text.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

// ---- folder and pickers -------------------------------------------------------------------

Json open_database_folder(const DatabaseContext& ctx) {
  // The path goes back whether or not the folder could be opened, so the page still has it when ok
  // is false.
  const std::string path = ctx.bridge.folders().data();
  return Json{{"ok", open_folder(*ctx.bridge.opener(), path)}, {"path", path}};
}

// Opens the folder dialog on the first open window. A missing host and a host without windows both
// give no_window, while missing dialogs throw, since no choice could be offered at all.
Json pick_folder(const DatabaseContext& ctx, const Json& title) {
  const auto host = ctx.bridge.window_host();
  const auto windows = host ? host->open_windows() : std::vector<std::uint64_t>{};
  if (windows.empty()) return refusal("no_window");
  const auto dialogs = ctx.bridge.file_dialogs();
  if (!dialogs) throw std::runtime_error("file dialogs are not available");
  const std::string path = first_dialog_path(dialogs->folder_dialog(windows.front(), page_text(title)));
  // An empty path means that nothing was chosen. It answers with cancelled instead of a reason,
  // and returns before remember, so only a real choice becomes an allowed destination.
  if (path.empty()) return Json{{"ok", false}, {"cancelled", true}};
  // The chosen folder is one the page may then name as an export destination.
  ctx.bridge.save_dialog_answers().remember(path);
  return Json{{"ok", true}, {"path", path}};
}

// Checks for a window itself, so that no_window is answered before pick_one_file is called. The
// second filter lets the user choose a database whose name does not end in .db.
Json pick_database_file(const DatabaseContext& ctx, const Json& title) {
  const auto host = ctx.bridge.window_host();
  if (!host || host->open_windows().empty()) return refusal("no_window");
  return pick_one_file(ctx.bridge, {"SQLite Database (*.db)", "All files (*.*)"}, page_text(title));
}

// ---- import -------------------------------------------------------------------------------

// A long import tells the page each step and, while it copies, the pages copied so far.
class ImportProgressEvents : public DatabaseImportProgress {
 public:
  // Keeps a reference, so the bridge must outlive this object; import_database holds it on the
  // stack for one call.
  explicit ImportProgressEvents(const BridgeState& bridge) : bridge_(bridge) {}
  // The total is kept for done(), which has no figures of its own. After a last report of 40 of
  // 100 pages, done() sends 100 of 100; if no step was ever reported it sends 0 of 0.
  void reached(DatabaseImportStep step, std::uint64_t pages_done, std::uint64_t total_pages) override {
    total_pages_ = static_cast<std::int64_t>(total_pages);
    emit_quietly(
        bridge_, events::kImportProgress,
        events::database_import_progress(database_import_step_name(step), static_cast<std::int64_t>(pages_done),
                                         static_cast<std::int64_t>(total_pages)));
  }
  // The file is in place: the last event.
  void done() const {
    emit_quietly(bridge_, events::kImportProgress,
                 events::database_import_progress("done", total_pages_, total_pages_, true));
  }

 private:
  const BridgeState& bridge_;
  std::int64_t total_pages_ = 0;
};

// Hands the replacement of the live file to import_database_file, then turns its result into an
// answer. Past the switch the new file is in place, so everything after it only reports and must
// not make the import look failed.
Json import_database(const DatabaseContext& ctx, const Json& raw_source) {
  const std::string src = page_text(raw_source);
  if (src.empty()) return refusal("no_source");
  DatabaseImport imported;
  ImportProgressEvents progress(ctx.bridge);
  // Only a data folder in use becomes a refusal here; any other exception passes on to the caller.
  try {
    imported = import_database_file(src, ctx.database_path, &progress);
  } catch (const DataFolderInUse& e) {
    log_failure("import_database refused", e);
    return Json{{"ok", false}, {"reason", "data_folder_in_use"}, {"message", e.what()}};
  }
  // Only the imported code goes on past the switch; the others return, so progress.done() is not
  // sent for an import that was refused.
  switch (imported.code) {
    case DatabaseImportCode::imported: progress.done(); break;
    case DatabaseImportCode::source_not_found: return refusal("source_not_found");
    case DatabaseImportCode::no_current_db: return refusal("no_current_db");
    case DatabaseImportCode::no_space: return no_space_refusal(imported.folder);
  }
  const StoreLoss& loss = imported.loss;
  // What the replaced store held that the imported one lacks, then what was carried over.
  std::string told = loss.empty() ? std::string() : loss.text();
  // Both parts are optional: a loss "A" and a carried text "B" give "A. B", and either one alone
  // stands without the separator. An empty result decides below between an info and a warning
  // line.
  if (!imported.carried.empty()) told += (told.empty() ? "" : ". ") + imported.carried.text();
  if (told.empty()) {
    get_logger("api.database_methods")->info("Database imported from {}; the replaced one held nothing it lacks", src);
  } else {
    get_logger("api.database_methods")->warn("Database imported from {}: {}", src, told);
  }
  // The database has already been replaced here, so a missing or failing event log must not cost
  // the page its answer, which carries the backup's name and the need to restart.
  guarded_step("RESTAURACION_COPIA log failed", [&] {
    const auto event_log = ctx.bridge.event_log();
    if (!event_log) throw std::runtime_error("the event log is not available");
    event_log->record_event("RESTAURACION_COPIA",
                            Json{{"source_path", src}, {"backup_of_previous", imported.backup_name}});
  });
  Json answer{{"ok", true},
              {"backup_name", imported.backup_name},
              {"requires_restart", true},
              {"replaced_store_lacks", loss.to_dict()},
              {"carried_over", imported.carried.to_dict()}};
  // The warning joins what was lost or carried over with any doubt about durability. The key is
  // left out when there is nothing to tell, so the page can test for its presence.
  std::string warning = told;
  if (imported.durability_doubt) warning += (warning.empty() ? "" : " ") + *imported.durability_doubt;
  if (!warning.empty()) answer["warning"] = warning;
  return answer;
}

// ---- export -------------------------------------------------------------------------------

Json export_database(const DatabaseContext& ctx, const Json& raw_target) {
  const std::string target = page_text(raw_target);
  if (target.empty()) return refusal("no_target");
  // Like every page-named destination: a folder the user chose in the dialog, or one inside
  // the data folder's export folders, never one of the application's own.
  if (const auto why =
          page_folder_refusal(ctx.bridge.folders(), ctx.database_path, ctx.bridge.save_dialog_answers(), target)) {
    return refusal(destination_reason(*why));
  }
  // Lack of space is answered in the same form as for an import, naming the target folder; any
  // other refusal passes its message on as error.
  const ExportOutcome exported = ctx.exporter->write_csv_files(target);
  if (!exported) {
    if (exported.code() == ExportRefusal::no_space) return no_space_refusal(target);
    return Json{{"ok", false}, {"error", exported.message()}};
  }
  return Json{{"ok", true}, {"files", exported->files}, {"target_dir", target}};
}

// ---- seeds --------------------------------------------------------------------------------

Json repair_seed(const DatabaseContext& ctx) {
  // The active issuer's NIF comes first, and the stored issuer_profile is asked only when that is
  // empty. The NIF found is written to the seeds without an issuer, so the order decides whose
  // they become.
  std::string nif = ctx.active_issuer_nif ? ctx.active_issuer_nif() : std::string();
  if (nif.empty()) {
    try {
      const Json profile = ctx.config->get("issuer_profile", Json());
      if (profile.is_object()) nif = page_text(profile.value("nif", Json()));
    } catch (const std::exception&) {
      // An unreadable profile counts as no NIF and ends in no_active_nif below, before any seed is
      // touched.
      nif.clear();
    }
  }
  if (nif.empty()) return refusal("no_active_nif");
  const int count = ctx.seeds->name_unnamed_seeds(nif);
  return Json{{"ok", true}, {"repaired_count", count}, {"nif", nif}};
}

// ---- relaunch -----------------------------------------------------------------------------

Json spawn_failed(const std::exception& e) {
  log_failure("relaunch_app: failed to spawn replacement process", e);
  return Json{{"ok", false}, {"reason", "spawn_failed"}, {"message", e.what()}};
}

// The new instance starts only once this one has shut its services down: its event-log
// shutdown entry is written and the queue has stopped, so the two never write the database
// at once. The program is checked first, so a command that cannot start leaves this
// instance running as it was.
Json relaunch_app(const DatabaseContext& ctx) {
  std::vector<std::string> command;
  try {
    command = ctx.relaunch_command ? ctx.relaunch_command() : own_command_line();
    if (command.empty() || command.front().empty()) throw std::runtime_error("no program to start");
    // access does not search PATH, so the first entry must be a path to the program and not a bare
    // name. own_command_line meets this with the target of /proc/self/exe.
    if (::access(command.front().c_str(), X_OK) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot run " + command.front());
    }
  } catch (const std::exception& e) {
    return spawn_failed(e);
  }
  // From here on the services are down, so whatever can be checked beforehand belongs above this
  // line. A failing shutdown is guarded and does not stop the relaunch.
  guarded_step("shutdown before relaunch failed", [&] { ctx.lifecycle.shutdown(); });
  try {
    // The new instance waits for this one to end and let the data folder go.
    if (!start_detached(command, {std::string(kRelaunchVariable) + "=" + std::to_string(::getpid())}))
      throw std::runtime_error("could not start " + command.front());
  } catch (const std::exception& e) {
    return spawn_failed(e);
  }
  // The new instance has been started and waits for this process to end, which is why the windows
  // are closed now. A failure here is only logged, and the answer stays ok.
  try {
    const auto host = ctx.bridge.window_host();
    if (!host) throw std::runtime_error("no window host");
    const std::vector<std::uint64_t> windows = host->open_windows();
    for (const auto id : windows) {
      // Guarded one by one, so a window that cannot be destroyed does not keep the rest open.
      guarded_step("relaunch_app: window destroy failed", [&] { host->destroy_window(id); });
    }
  } catch (const std::exception& e) {
    log_failure("relaunch_app: webview unavailable; child spawned anyway", e);
  }
  return Json{{"ok", true}};
}

}  // namespace

// The program comes from /proc/self/exe because argv[0] may be relative or a bare name. Started as
// "./app --lang es" from /opt/x, this gives "/opt/x/app", "--lang", "es".
std::vector<std::string> own_command_line() {
  std::vector<std::string> command{fs::read_symlink("/proc/self/exe").string()};
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) throw std::runtime_error("cannot read this process's command line");
  std::string arg;
  bool first = true;
  // The kernel ends each argument with a NUL, so splitting there keeps spaces and empty arguments
  // intact, and the last NUL adds no extra entry.
  while (std::getline(in, arg, '\0')) {
    if (!first) command.push_back(arg);
    first = false;
  }
  return command;
}

// Each handler keeps its own copy of the context, but bridge and lifecycle in it are references,
// so both must outlive the registry. The index in a[0] follows the order of the declared
// parameters.
void register_database_methods(MethodRegistry& r, const DatabaseContext& ctx) {
  const Json none = Json::object();
  r.add("open_database_folder", {}, none, [ctx](const Args&) { return open_database_folder(ctx); });
  r.add("pick_database_file", {text("dialog_title", "")}, none,
        [ctx](const Args& a) { return pick_database_file(ctx, a[0]); });
  r.add("pick_directory", {text("dialog_title", "")}, none, [ctx](const Args& a) { return pick_folder(ctx, a[0]); });
  r.add("import_database", {loose("source_path")}, none, [ctx](const Args& a) { return import_database(ctx, a[0]); });
  r.add("export_database", {loose("target_dir")}, none, [ctx](const Args& a) { return export_database(ctx, a[0]); });
  r.add("repair_seed", {}, none, [ctx](const Args&) { return repair_seed(ctx); });
  r.add("relaunch_app", {}, none, [ctx](const Args&) { return relaunch_app(ctx); });
}

}  // namespace nubelia::api
