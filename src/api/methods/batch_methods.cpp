// Batch issuing from a file. The file service reads and groups the rows; the issuing
// service issues them in list order, each chained to the one before; this family adds the
// argument checks, the issuer, IRPF rate and logo, and the page events.
#include <filesystem>

#include "api/file_dialogs.h"
#include "api/methods/batch_methods.h"
#include "api/page_answers.h"
#include "api/page_events.h"
#include "api/page_values.h"
#include "services/imports/csv_service.h"
#include "services/invoicing/current_issuer_provider.h"
#include "services/invoicing/invoice_service.h"

namespace nubelia::api {
namespace {

Json errors_json(const std::vector<std::string>& errors) {
  Json out = Json::array();
  for (const std::string& line : errors) out.push_back(line);
  return out;
}

// A row's answer: what was issued, or the refusal with its reason when it has one of its own.
Json batch_row_json(const BatchRow& row) {
  if (!row.outcome) {
    Json answer = {{"invoice_ref", row.invoice_ref}, {"success", false}, {"error", row.outcome.message()}};
    if (row.outcome.code().kind != IssueFailure::creation_failed)
      answer["reason"] = issue_refusal_reason(row.outcome.code());
    return answer;
  }
  const BatchInvoice& issued = row.outcome.value();
  return Json{{"invoice_ref", row.invoice_ref},   {"success", true},       {"invoice_number", issued.invoice_number},
              {"pdf_path", issued.pdf_path},      {"total", issued.total}, {"email_sent", issued.email_sent},
              {"email_error", issued.email_error}};
}

double batch_irpf_rate(const IssuingContext& ctx) {
  try {
    if (!ctx.active_issuer) return 0.0;
    return ctx.active_issuer->get_irpf_rate();
  } catch (...) {
    return 0.0;
  }
}

Json pick_invoice_csv_file(const IssuingContext& ctx) {
  try {
    return pick_one_file(ctx.bridge, {"Tabular files (*.csv;*.xlsx)"});
  } catch (const std::exception& e) {
    log_failure("pick_invoice_csv_file failed", e);
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

Json batch_create_invoices(const IssuingContext& ctx, const Json& rows, const Json& send_email,
                           const Json& invoice_series) {
  try {
    if (!rows.is_array() || rows.empty()) return refusal("no_rows");
    const auto issuer = resolve_default_issuer_object(*ctx.config, *ctx.issuers);
    if (!issuer) return refusal("no_issuer");
    const double irpf = batch_irpf_rate(ctx);
    const auto total = static_cast<std::int64_t>(rows.size());
    emit_quietly(ctx.bridge, events::kBatchProgress, events::batch_progress(0, total, ""));
    const Json logo = ctx.config->get("last_logo_path", "");
    std::optional<std::string> logo_path;
    if (logo.is_string() && !logo.get<std::string>().empty()) logo_path = logo.get<std::string>();
    const BatchProgress progress = [&](int position, int count, const std::string& ref) {
      emit_quietly(ctx.bridge, events::kBatchProgress, events::batch_progress(position, count, ref));
    };
    const BatchResult result = ctx.invoices->batch_create_invoices(
        rows, ctx.system, *issuer, std::nullopt, ctx.bridge.current_lang(), logo_path, progress,
        page_truthy(send_email), page_text(invoice_series), Json(irpf));
    emit_quietly(ctx.bridge, events::kBatchProgress, events::batch_progress(total, total, "", true));
    emit_quietly(ctx.bridge, events::kInvoiceCreated, events::invoice_created_batch(result.issued));
    Json results = Json::array();
    for (const BatchRow& row : result.results) results.push_back(batch_row_json(row));
    return to_jsonable(
        Json{{"ok", true}, {"generated", result.issued}, {"failed", result.failed}, {"results", results}});
  } catch (const std::exception& e) {
    log_failure("batch_create_invoices failed", e);
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace

void emit_quietly(const BridgeState& bridge, const char* channel, const Json& payload) {
  try {
    if (auto page = bridge.emitter()) page->emit(channel, payload);
  } catch (const std::exception&) {
  }
}

std::optional<Json> tabular_import_refusal(const IssuingContext& ctx, const std::string& path, std::uint64_t* rows) {
  if (path.empty()) return refusal("no_path");
  if (!page_import_allowed(ctx.bridge.folders(), "", ctx.config.get(), ctx.bridge.open_dialog_answers(), path)) {
    return refusal("file_not_picked");
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return refusal("file_not_found");
  // Read through once first: a file over a ceiling is refused before anything is stored.
  try {
    const std::uint64_t counted = imports::CsvService::count_import_rows(path);
    if (rows) *rows = counted;
  } catch (const imports::ImportLimitError& e) {
    return Json{{"ok", false}, {"reason", e.reason()}, {"message", e.what()}};
  } catch (const std::exception&) {
    if (rows) *rows = 0;  // the import reads the file again and reports what is wrong
  }
  return std::nullopt;
}

Json parse_invoice_csv(const IssuingContext& ctx, const Json& path_arg, std::int64_t* refused_rows) {
  if (refused_rows) *refused_rows = 0;
  try {
    const std::string path = page_text(path_arg);
    if (auto refused = tabular_import_refusal(ctx, path)) return *refused;
    int refused_count = 0;
    auto [invoices, errors] = imports::CsvService::parse_invoices_csv(path, &refused_count);
    if (refused_rows) *refused_rows = refused_count;
    if (invoices.empty()) {
      if (!errors.empty()) return Json{{"ok", false}, {"reason", "parse_failed"}, {"errors", errors_json(errors)}};
      return refusal("no_rows");
    }
    const auto count = invoices.size();
    return to_jsonable(
        Json{{"ok", true}, {"rows", std::move(invoices)}, {"count", count}, {"errors", errors_json(errors)}});
  } catch (const std::exception& e) {
    log_failure("parse_invoice_csv failed", e);
    return Json{{"ok", false}, {"reason", "parse_failed"}, {"error", e.what()}};
  }
}

Json import_invoice_csv(const IssuingContext& ctx, const Json& path, const Json& send_email, const Json& invoice_series,
                        std::int64_t* refused_rows) {
  try {
    const Json preview = parse_invoice_csv(ctx, path, refused_rows);
    if (preview.value("ok", false) != true) return preview;
    Json answer = batch_create_invoices(ctx, preview.value("rows", Json::array()), send_email, invoice_series);
    // The refused rows and the notices of the file stay visible after a one-step import.
    answer["errors"] = preview.value("errors", Json::array());
    return answer;
  } catch (const std::exception& e) {
    log_failure("import_invoice_csv failed", e);
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

void register_batch_methods(MethodRegistry& r, const IssuingContext& ctx) {
  r.add(
      {"pick_invoice_csv_file", {text("dialog_title", "")}, [ctx](const Args&) { return pick_invoice_csv_file(ctx); }});
  r.add({"parse_invoice_csv", {loose("path")}, [ctx](const Args& a) { return parse_invoice_csv(ctx, a[0]); }});
  r.add({"batch_create_invoices",
         {loose("rows"), loose("send_email", false), loose("invoice_series", "")},
         [ctx](const Args& a) { return batch_create_invoices(ctx, a[0], a[1], a[2]); }});
  r.add({"import_invoice_csv",
         {loose("path"), loose("send_email", false), loose("invoice_series", "")},
         [ctx](const Args& a) { return import_invoice_csv(ctx, a[0], a[1], a[2]); }});
}

}  // namespace nubelia::api
