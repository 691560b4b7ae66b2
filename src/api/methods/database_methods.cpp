// Page methods of the data screen: open_database_folder, pick_database_file,
// pick_directory, import_database, export_database, repair_seed, relaunch_app.
#include "api/methods/database_methods.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "api/data_folder_start.h"
#include "api/page_answers.h"
#include "api/page_paths.h"
#include "api/page_values.h"
#include "api/serializers.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "models/value_readers.h"
#include "services/imports/template_writing.h"
#include "services/invoicing/chain_seeds.h"
#include "services/maintenance/database_transfer.h"
#include "services/storage/customer_store.h"
#include "services/storage/invoice_store.h"
#include "services/storage/product_store.h"
#include "utils/data_folder_lock.h"
#include "utils/logging.h"
#include "utils/numbers.h"
#include "utils/os_utils.h"
#include "utils/text.h"
#include "utils/timezone.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kInvoiceColumns = {"db_id",         "invoice_series", "invoice_number", "invoice_type",
                                                  "issue_date",    "issuer_name",    "issuer_nif",     "recipient_name",
                                                  "recipient_nif", "subtotal",       "vat_total",      "total",
                                                  "aeat_status",   "hash_value",     "created_at"};
const std::vector<std::string> kProductColumns = {"id", "code", "name", "description", "price", "vat_rate", "unit"};
const std::vector<std::string> kCustomerColumns = {"id",          "name",    "nif",   "address", "city",
                                                   "postal_code", "country", "email", "phone"};

// ---- folder and pickers -------------------------------------------------------------------

Json open_database_folder(const DatabaseContext& ctx) {
  const std::string path = ctx.bridge.folders().data();
  return Json{{"ok", open_folder(*ctx.bridge.opener(), path)}, {"path", path}};
}

Json pick_folder(const DatabaseContext& ctx, const Json& title) {
  const auto host = ctx.bridge.window_host();
  const auto windows = host ? host->open_windows() : std::vector<std::uint64_t>{};
  if (windows.empty()) return refusal("no_window");
  const auto dialogs = ctx.bridge.file_dialogs();
  if (!dialogs) throw std::runtime_error("file dialogs are not available");
  const std::string path = first_dialog_path(dialogs->folder_dialog(windows.front(), page_text(title)));
  if (path.empty()) return Json{{"ok", false}, {"cancelled", true}};
  // The chosen folder is one the page may then name as an export destination.
  ctx.bridge.save_dialog_answers().remember(path);
  return Json{{"ok", true}, {"path", path}};
}

Json pick_database_file(const DatabaseContext& ctx, const Json& title) {
  const auto host = ctx.bridge.window_host();
  if (!host || host->open_windows().empty()) return refusal("no_window");
  return pick_one_file(ctx.bridge, {"SQLite Database (*.db)", "All files (*.*)"}, page_text(title));
}

// ---- import -------------------------------------------------------------------------------

Json import_database(const DatabaseContext& ctx, const Json& raw_source) {
  const std::string src = page_text(raw_source);
  if (src.empty()) return refusal("no_source");
  DatabaseImport imported;
  try {
    imported = import_database_file(src, ctx.database_path);
  } catch (const DataFolderInUse& e) {
    log_failure("import_database refused", e);
    return Json{{"ok", false}, {"reason", "data_folder_in_use"}, {"message", e.what()}};
  }
  switch (imported.code) {
    case DatabaseImportCode::imported: break;
    case DatabaseImportCode::source_not_found: return refusal("source_not_found");
    case DatabaseImportCode::no_current_db: return refusal("no_current_db");
    case DatabaseImportCode::no_space: return no_space_refusal(imported.folder);
  }
  const StoreLoss& loss = imported.loss;
  if (loss.empty()) {
    get_logger("api.database_methods")->info("Database imported from {}; the replaced one held nothing it lacks", src);
  } else {
    get_logger("api.database_methods")->warn("Database imported from {}: {}", src, loss.text());
  }
  guarded_step("RESTAURACION_COPIA log failed", [&] {
    const auto event_log = ctx.bridge.event_log();
    if (!event_log) throw std::runtime_error("the event log is not available");
    event_log->record_event("RESTAURACION_COPIA",
                            Json{{"source_path", src}, {"backup_of_previous", imported.backup_name}});
  });
  Json answer{{"ok", true},
              {"backup_name", imported.backup_name},
              {"requires_restart", true},
              {"replaced_store_lacks", loss.to_dict()}};
  std::string warning = loss.empty() ? std::string() : loss.text();
  if (imported.durability_doubt) warning += (warning.empty() ? "" : " ") + *imported.durability_doubt;
  if (!warning.empty()) answer["warning"] = warning;
  return answer;
}

// ---- export -------------------------------------------------------------------------------

// A value as its CSV field: texts as they are, whole numbers in decimal, other numbers in
// their shortest text that reads back the same (a whole value keeps its ".0").
std::string field_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    std::string text = shortest_double_text(number);
    if (std::isfinite(number) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
  }
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

std::vector<std::string> record_fields(const std::vector<std::string>& columns, const Json& record) {
  std::vector<std::string> row;
  row.reserve(columns.size());
  for (const auto& column : columns) row.push_back(record.is_object() ? field_text(record.value(column, Json())) : "");
  return row;
}

void write_records(const fs::path& target, const std::vector<std::string>& columns, const std::vector<Json>& records) {
  imports::write_csv_file(
      target,
      [&](const imports::CsvLine& line) {
        line(columns);
        for (const auto& record : records) line(record_fields(columns, record));
      },
      false);
}

// The party's name and NIF, each "" when the party is not a record or lacks the key.
void fill_party(Json& row, const Json& record, const char* party, const std::string& prefix) {
  const auto it = record.find(party);
  const bool is_record = it != record.end() && it->is_object();
  row[prefix + "_name"] = is_record ? it->value("name", Json("")) : Json("");
  row[prefix + "_nif"] = is_record ? it->value("nif", Json("")) : Json("");
}

// One stored invoice as the export's row: its listed fields, the parties' names and NIFs
// flat, the amounts under the export's names and the time the row was written.
Json invoice_export_row(const StoredInvoiceRow& stored) {
  Json invoice = listed_invoice_dict(stored);
  invoice["created_at"] = model_values::text_or_null(stored.created_at);
  Json row = invoice;
  fill_party(row, invoice, "issuer", "issuer");
  fill_party(row, invoice, "recipient", "recipient");
  row["vat_total"] = invoice.value("total_vat", Json());
  row["total"] = invoice.value("total_amount", Json());
  // A row whose status was never set is still waiting to be sent.
  if (row.value("aeat_status", Json()).is_null()) row["aeat_status"] = "pending";
  return row;
}

Json export_database(const DatabaseContext& ctx, const Json& raw_target) {
  const std::string target = page_text(raw_target);
  if (target.empty()) return refusal("no_target");
  // Like every page-named destination: a folder the user chose in the dialog, or one inside
  // the data folder's export folders, never one of the application's own.
  if (const auto why =
          page_folder_refusal(ctx.bridge.folders(), ctx.database_path, ctx.bridge.save_dialog_answers(), target)) {
    return refusal(destination_reason(*why));
  }
  std::error_code ec;
  if (!fs::is_directory(target, ec)) {
    fs::create_directories(target, ec);
    if (ec && !fs::is_directory(target)) return Json{{"ok", false}, {"error", "mkdir failed: " + ec.message()}};
  }
  const std::string stamp = local_now_text("%Y%m%d_%H%M%S");
  Json files = Json::array();
  const auto write_kind = [&](const std::string& kind, const std::vector<std::string>& columns,
                              const std::vector<Json>& records) {
    if (records.empty()) return;
    const fs::path written = write_page_export(fs::path(target) / (kind + "_" + stamp + ".csv"),
                                               [&](const fs::path& file) { write_records(file, columns, records); });
    files.push_back(written.filename().string());
  };
  try {
    // The invoices go to the file as they are read: the store's size never sits in memory.
    std::size_t written = 0;
    const fs::path invoices_file =
        write_page_export(fs::path(target) / ("invoices_" + stamp + ".csv"), [&](const fs::path& file) {
          imports::write_csv_file(
              file,
              [&](const imports::CsvLine& line) {
                line(kInvoiceColumns);
                visit_invoices_with_creation_time(*ctx.invoices, [&](StoredInvoiceRow&& stored) {
                  line(record_fields(kInvoiceColumns, invoice_export_row(stored)));
                  ++written;
                });
              },
              false);
        });
    // A store without invoices gets no invoices file.
    if (written == 0) {
      fs::remove(invoices_file);
    } else {
      files.push_back(invoices_file.filename().string());
    }
    write_kind("products", kProductColumns, dict_rows(ctx.products->get_all_products(), &product_dict));
    write_kind("customers", kCustomerColumns, dict_rows(ctx.customers->get_all_customers(), &customer_dict));
  } catch (const std::exception& e) {
    if (is_no_space(e, target)) return no_space_refusal(target);
    throw;
  }
  return Json{{"ok", true}, {"files", files}, {"target_dir", target}};
}

// ---- seeds --------------------------------------------------------------------------------

Json repair_seed(const DatabaseContext& ctx) {
  std::string nif = ctx.active_issuer_nif ? ctx.active_issuer_nif() : std::string();
  if (nif.empty()) {
    try {
      const Json profile = ctx.config->get("issuer_profile", Json());
      if (profile.is_object()) nif = page_text(profile.value("nif", Json()));
    } catch (const std::exception&) {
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
    if (::access(command.front().c_str(), X_OK) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot run " + command.front());
    }
  } catch (const std::exception& e) {
    return spawn_failed(e);
  }
  guarded_step("shutdown before relaunch failed", [&] { ctx.lifecycle.shutdown(); });
  try {
    // The new instance waits for this one to end and let the data folder go.
    if (!start_detached(command, {std::string(kRelaunchVariable) + "=" + std::to_string(::getpid())}))
      throw std::runtime_error("could not start " + command.front());
  } catch (const std::exception& e) {
    return spawn_failed(e);
  }
  try {
    const auto host = ctx.bridge.window_host();
    if (!host) throw std::runtime_error("no window host");
    const std::vector<std::uint64_t> windows = host->open_windows();
    for (const auto id : windows) {
      guarded_step("relaunch_app: window destroy failed", [&] { host->destroy_window(id); });
    }
  } catch (const std::exception& e) {
    log_failure("relaunch_app: webview unavailable; child spawned anyway", e);
  }
  return Json{{"ok", true}};
}

}  // namespace

std::vector<std::string> own_command_line() {
  std::vector<std::string> command{fs::read_symlink("/proc/self/exe").string()};
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) throw std::runtime_error("cannot read this process's command line");
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    if (!first) command.push_back(arg);
    first = false;
  }
  return command;
}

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
