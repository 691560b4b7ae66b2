// Page methods of the data-import screen: download_csv_template and import_csv. They check
// their arguments and route by kind; reading, checking and storing rows and writing the
// templates belong to the file service, invoice files to batch issuing.
#include "api/methods/csv_import_methods.h"

#include <filesystem>

#include "api/methods/batch_methods.h"
#include "api/page_answers.h"
#include "api/page_events.h"
#include "api/page_paths.h"
#include "api/page_values.h"
#include "models/value_readers.h"
#include "services/imports/csv_service.h"
#include "services/invoicing/current_issuer_provider.h"
#include "services/storage/bank_account_store.h"
#include "services/storage/customer_store.h"
#include "services/storage/product_store.h"
#include "utils/text.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;
using imports::CsvService;

struct Kind {
  const char* name;
  const char* template_file;
  bool (*write_template)(const std::string&);
};

constexpr Kind kKinds[] = {
    {"products", "products_template.xlsx", &CsvService::create_products_template},
    {"customers", "customers_template.xlsx", &CsvService::create_customers_template},
    {"banks", "banks_template.xlsx", &CsvService::export_bank_template},
    {"invoices", "invoices_template.xlsx", &CsvService::create_invoices_template},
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

std::int64_t count_of(const Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !page_truthy(*it)) return 0;
  return page_int(*it);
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

// An invoice file goes through batch issuing. Rows the reader refused are listed and
// counted as skipped beside the invoices that failed to issue, so a file with refused
// rows never answers as a clean import.
Json import_invoices(const IssuingContext& issuing, const std::string& path) {
  std::int64_t refused_rows = 0;
  Json answer = import_invoice_csv(issuing, Json(path), Json(false), Json(""), &refused_rows);
  if (answer.value("ok", Json(false)) != Json(true)) {
    answer["kind"] = "invoices";
    return answer;
  }
  Json errors = answer.contains("errors") && answer["errors"].is_array() ? answer["errors"] : Json::array();
  if (auto results = answer.find("results"); results != answer.end() && results->is_array()) {
    for (const Json& r : *results) {
      if (r.value("success", Json(true)) == Json(false)) {
        errors.push_back("Invoice " + model_values::string_member(r, "invoice_ref") + ": " +
                         model_values::string_member(r, "error"));
      }
    }
  }
  return Json{{"ok", true},
              {"kind", "invoices"},
              {"imported", count_of(answer, "generated")},
              {"skipped", count_of(answer, "failed") + refused_rows},
              {"errors", errors}};
}

Json import_csv(const CsvImportContext& ctx, const Json& kind_arg, const Json& path_arg) {
  std::string kind;
  try {
    kind = normalised_kind(kind_arg);
    if (!find_kind(kind)) return refusal("unknown_kind");
    const std::string path = page_text(path_arg);
    std::uint64_t total = 0;
    if (auto refused = tabular_import_refusal(ctx.issuing, path, &total)) return *refused;
    if (kind == "invoices") return import_invoices(ctx.issuing, path);

    // A long import tells the page how far it has come.
    const BridgeState& bridge = ctx.issuing.bridge;
    const auto total_rows = static_cast<std::int64_t>(total);
    const imports::ImportProgress progress = [&](std::int64_t rows) {
      emit_quietly(bridge, events::kImportProgress, events::import_progress(kind, rows, total_rows));
    };
    imports::ImportResult result;
    if (kind == "products") {
      result = CsvService::import_products(path, *ctx.products, true, progress);
    } else if (kind == "customers") {
      result = CsvService::import_customers(path, *ctx.customers, progress);
    } else {
      // The accounts belong to the active issuer, NIF and name from its one record; with
      // no issuer active they would belong to no one.
      const auto issuer = ctx.issuing.active_issuer ? ctx.issuing.active_issuer->get_profile() : std::nullopt;
      const std::string nif = issuer ? model_values::string_member(*issuer, "nif") : std::string();
      if (nif.empty()) return refusal("no_issuer");
      result = CsvService::import_banks(path, *ctx.bank_accounts, nif, model_values::string_member(*issuer, "name"),
                                        progress);
    }
    emit_quietly(bridge, events::kImportProgress, events::import_progress(kind, total_rows, total_rows, true));
    const auto skipped = static_cast<std::int64_t>(result.second.size());
    return Json{{"ok", true},
                {"kind", kind},
                {"imported", result.first},
                {"skipped", skipped},
                {"errors", errors_list(result.second)}};
  } catch (const std::exception& e) {
    return failure("import_csv", kind, e);
  }
}

}  // namespace

void register_csv_import_methods(MethodRegistry& r, const CsvImportContext& ctx) {
  r.add("download_csv_template", {loose("kind"), loose("target_dir")}, Json::object(),
        [ctx](const Args& a) { return download_csv_template(ctx.issuing.bridge, ctx.database_path, a[0], a[1]); });
  r.add("import_csv", {loose("kind"), loose("path")}, Json::object(),
        [ctx](const Args& a) { return import_csv(ctx, a[0], a[1]); });
}

}  // namespace nubelia::api
