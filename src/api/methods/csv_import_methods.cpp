// Page methods of the data-import screen: download_csv_template and import_csv. They check
// their arguments and shape the answers; reading, checking and storing rows and issuing
// invoice files belong to the file imports, writing the templates to MasterTemplates and
// InvoiceTemplate.
#include "api/methods/csv_import_methods.h"

#include <filesystem>

#include "api/page_answers.h"
#include "api/page_events.h"
#include "api/page_paths.h"
#include "api/page_values.h"
#include "services/imports/invoice_template.h"
#include "services/imports/master_templates.h"
#include "utils/text.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;
using imports::InvoiceTemplate;
using imports::MasterTemplates;

struct Kind {
  const char* name;
  ImportKind kind;
  const char* template_file;
  bool (*write_template)(const std::string&);
};

constexpr Kind kKinds[] = {
    {"products", ImportKind::products, "products_template.xlsx", &MasterTemplates::create_products_template},
    {"customers", ImportKind::customers, "customers_template.xlsx", &MasterTemplates::create_customers_template},
    {"banks", ImportKind::banks, "banks_template.xlsx", &MasterTemplates::export_bank_template},
    {"invoices", ImportKind::invoices, "invoices_template.xlsx", &InvoiceTemplate::create_invoices_template},
};

const Kind* find_kind(const std::string& name) {
  for (const Kind& kind : kKinds) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

// The kind as the page sent it, trimmed and lower-cased; a value that is no text reads as
// its JSON form, so it is refused as an unknown kind rather than failing.
std::string normalised_kind(const Json& value) {
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return {};
  return to_lower_unicode(strip_unicode(value.is_string() ? value.get<std::string>() : value.dump()));
}

// The kind in a log line, quoted the way the page's developers read it: 'products'.
std::string quoted(const std::string& kind) {
  std::string out = "'";
  for (char c : kind) out += (c == '\'' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  return out + "'";
}

Json failure(const char* method, const std::string& kind, const std::exception& e) {
  log_failure((std::string(method) + "(" + quoted(kind) + ") failed").c_str(), e);
  return Json{{"ok", false}, {"error", e.what()}};
}

Json errors_list(const std::vector<std::string>& lines) {
  Json out = Json::array();
  for (const std::string& line : lines) out.push_back(line);
  return out;
}

Json download_csv_template(const BridgeState& bridge, const std::string& database_path, const Json& kind_arg,
                           const Json& target_arg) {
  std::string kind;
  try {
    kind = normalised_kind(kind_arg);
    const Kind* found = find_kind(kind);
    if (!found) return refusal("unknown_kind");
    const std::string target_dir = page_text(target_arg);
    if (target_dir.empty()) return refusal("no_target");
    // Like every folder the page names for writing: one the user chose in the dialog, or
    // one inside the data folder's export folders, never one of the application's own.
    if (const auto why =
            page_folder_refusal(bridge.folders(), database_path, bridge.save_dialog_answers(), target_dir)) {
      return refusal(destination_reason(*why));
    }
    std::error_code ec;
    fs::create_directories(target_dir, ec);
    if (ec) return Json{{"ok", false}, {"error", "mkdir failed: " + ec.message()}};
    // An earlier template (or any file of that name) is kept: the new one takes a free name.
    struct NotWritten {};
    fs::path path;
    try {
      path = write_page_export(fs::path(target_dir) / found->template_file, [&](const fs::path& temporary) {
        if (!found->write_template(temporary.string())) throw NotWritten{};
      });
    } catch (const NotWritten&) {
      return Json{{"ok", false}, {"error", "template_write_failed"}};
    }
    return Json{{"ok", true}, {"path", path.string()}, {"kind", kind}};
  } catch (const std::exception& e) {
    return failure("download_csv_template", kind, e);
  }
}

Json import_csv(const CsvImportContext& ctx, const Json& kind_arg, const Json& path_arg) {
  std::string kind;
  try {
    kind = normalised_kind(kind_arg);
    const Kind* found = find_kind(kind);
    if (!found) return refusal("unknown_kind");
    const std::string path = page_text(path_arg);
    const BridgeState& bridge = ctx.files.bridge;
    if (const char* why =
            page_import_refusal(bridge.folders(), ctx.files.config.get(), bridge.open_dialog_answers(), path))
      return refusal(why);

    // A long import tells the page how far it has come: the rows of a master-data file, the
    // invoices of an invoice file as batch issuing tells them.
    ImportListener listener;
    listener.rows_read = [&](std::int64_t rows, std::int64_t total) {
      emit_quietly(bridge, events::kImportProgress, events::import_progress(kind, rows, total));
    };
    listener.batch = batch_progress_events(bridge);
    const bool invoices = found->kind == ImportKind::invoices;
    const auto imported = ctx.files.imports->import_file(
        found->kind, path, BatchRequest{ctx.files.system, bridge.current_lang(), false, {}}, listener);
    if (!imported) {
      const FileRefusal::Kind why = imported.code().kind;
      Json answer = file_refusal_answer(imported.code(), imported.message(), invoices);
      // The file's own checks answer alike for every kind; what the batch refused names it.
      const bool file_check =
          why == FileRefusal::file_not_found || why == FileRefusal::file_too_large || why == FileRefusal::too_many_rows;
      if (invoices && !file_check) answer["kind"] = kind;
      return answer;
    }
    const ImportedFile& done = imported.value();
    if (invoices) {
      announce_batch_done(bridge, done.rows, done.imported);
    } else {
      emit_quietly(bridge, events::kImportProgress, events::import_progress(kind, done.rows, done.rows, true));
    }
    return Json{{"ok", true},
                {"kind", kind},
                {"imported", done.imported},
                {"skipped", done.skipped},
                {"errors", errors_list(done.errors)}};
  } catch (const std::exception& e) {
    return failure("import_csv", kind, e);
  }
}

}  // namespace

void register_csv_import_methods(MethodRegistry& r, const CsvImportContext& ctx) {
  r.add("download_csv_template", {loose("kind"), loose("target_dir")}, Json::object(),
        [ctx](const Args& a) { return download_csv_template(ctx.files.bridge, ctx.database_path, a[0], a[1]); });
  r.add("import_csv", {loose("kind"), loose("path")}, Json::object(),
        [ctx](const Args& a) { return import_csv(ctx, a[0], a[1]); });
}

}  // namespace nubelia::api
