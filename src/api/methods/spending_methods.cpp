// Page methods of expenses: get_spendings, save_spending, delete_spending,
// import_spending_xml, pick_xml_file; and of recurring expenses: get_recurring_spendings,
// save_recurring_spending, delete_recurring_spending, generate_due_recurring_spendings.
#include "api/methods/spending_methods.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "api/page_answers.h"
#include "api/page_values.h"
#include "services/bookkeeping/spending_import_service.h"
#include "services/bookkeeping/spending_service.h"
#include "services/recurring/recurring_spending_service.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace nubelia::api {
namespace {

// A text argument as the page sent it, untrimmed.
std::string raw_text(const Json& value, const char* name) {
  if (!value.is_string()) throw InvalidValueError(std::string(name) + " must be a text");
  return value.get<std::string>();
}

// The preview shows the file's whole text to the page, so the page must not name a file
// itself: only a path the open dialog answered (or one in the import folder), and only a
// regular XML file (a folder, a device or a FIFO is never opened). Empty when the file may
// be read, else why not.
std::string unreadable_import_path(const SpendingContext& ctx, const std::string& path) {
  namespace fs = std::filesystem;
  if (!page_import_allowed(ctx.bridge.folders(), ctx.database_path, nullptr, ctx.bridge.open_dialog_answers(), path)) {
    return "not a file picked in the open dialog: " + path;
  }
  if (to_lower_ascii(fs::path(path).extension().string()) != ".xml") return "not an XML file: " + path;
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return "not a regular file: " + path;
  return {};
}

Json pick_xml_file(const SpendingContext& ctx) {
  auto host = ctx.bridge.window_host();
  const auto windows = host ? host->open_windows() : std::vector<std::uint64_t>{};
  if (windows.empty()) return refusal("no_window");
  auto dialogs = ctx.bridge.file_dialogs();
  if (!dialogs) throw std::runtime_error("file dialogs are not available");
  const std::string path = first_dialog_path(
      dialogs->open_file_dialog(windows.front(), {"XML files (*.xml)", "All files (*.*)"}, false, "", ""));
  if (path.empty()) return Json{{"ok", false}, {"cancelled", true}};
  ctx.bridge.open_dialog_answers().remember(path);
  return Json{{"ok", true}, {"path", path}};
}

const char* spending_import_reason(SpendingImportRefusal refusal) {
  switch (refusal) {
    case SpendingImportRefusal::file_too_large: return "file_too_large";
    case SpendingImportRefusal::invalid_utf8: return "invalid_utf8";
    case SpendingImportRefusal::unrecognised_format: return "unrecognised_format";
    case SpendingImportRefusal::doctype_not_allowed: return "doctype_not_allowed";
    case SpendingImportRefusal::malformed_xml: return "malformed_xml";
    case SpendingImportRefusal::parse_failed: return "parse_failed";
    case SpendingImportRefusal::no_supplier_in_xml: return "no_supplier_in_xml";
    case SpendingImportRefusal::file_error: break;
  }
  return "file_error";
}

// {ok, format, spending_preview[, warnings]}, or {ok: false, reason}; the parser's and
// the system's refusals carry their text in the reason ("malformed_xml: ...").
Json spending_import_answer(const SpendingImport& imported) {
  if (!imported) {
    const SpendingImportRefusal code = imported.code();
    std::string reason = spending_import_reason(code);
    if (code == SpendingImportRefusal::malformed_xml || code == SpendingImportRefusal::parse_failed ||
        code == SpendingImportRefusal::file_error) {
      reason += ": " + imported.message();
    }
    return Json{{"ok", false}, {"reason", reason}};
  }
  Json answer = {{"ok", true}, {"format", imported->format}, {"spending_preview", imported->spending.to_dict()}};
  if (!imported->warnings.empty()) answer["warnings"] = imported->warnings;
  return to_jsonable(answer);
}

Json import_spending_xml(const SpendingContext& ctx, const Json& raw_path) {
  const std::string path = raw_text(raw_path, "path");
  if (const std::string why = unreadable_import_path(ctx, path); !why.empty()) {
    return Json{{"ok", false}, {"reason", "file_error: " + why}};
  }
  // The service checks the descriptor it opens as well, so a file swapped for a FIFO or a
  // folder since this check is still refused.
  return spending_import_answer(ctx.imports->import_path(path));
}

const char* spending_refusal_reason(SpendingRefusal refusal) {
  switch (refusal) {
    case SpendingRefusal::supplier_required: return "supplier_required";
    case SpendingRefusal::invalid_nif: return "invalid_nif";
    case SpendingRefusal::invalid_amount: return "invalid_amount";
    case SpendingRefusal::amount_out_of_range: return "amount_out_of_range";
    case SpendingRefusal::amount_required: return "amount_required";
    case SpendingRefusal::save_failed: return "save_failed";
    case SpendingRefusal::not_found: break;
  }
  return "not_found";
}

// `id` as the answer names it: the page finds its own identifier as it sent it.
Json spending_answer(const SpendingSaved& saved, const Json& id) {
  if (!saved) {
    const SpendingRefusal code = saved.code();
    // A store failure carries its text in the reason.
    if (code == SpendingRefusal::save_failed) return refusal(("save_failed: " + saved.message()).c_str());
    return refusal(spending_refusal_reason(code));
  }
  const Json spending = saved->spending ? saved->spending->to_dict() : Json();
  return to_jsonable(Json{{"ok", true}, {"id", id}, {"spending", spending}});
}

Json save_spending(const SpendingContext& ctx, const Json& raw) {
  const Json payload = page_payload(raw);
  const auto id = payload.find("id");
  if (id == payload.end() || !page_truthy(*id)) {
    const SpendingSaved created = ctx.spendings->create_spending(payload);
    return spending_answer(created, created ? Json(created->id) : Json());
  }
  return spending_answer(ctx.spendings->update_spending(page_int(*id), payload), *id);
}

Json save_recurring_spending(const SpendingContext& ctx, const Json& raw) {
  RecurringSpending record = RecurringSpending::from_dict(page_payload(raw));
  if (page_truthy(record.id)) {
    const Json sent = record.id;  // answered as the page sent it
    record.id = page_int(sent);
    return Json{{"ok", ctx.recurring->update_recurring(record)}, {"id", sent}};
  }
  return Json{{"ok", true}, {"id", ctx.recurring->create_recurring(record)}};
}

Json generate_due_recurring_spendings(const SpendingContext& ctx) {
  const GenerationRun run = ctx.recurring->generate_all_due();
  // The run stores one expense per template; periods a late run left out are only logged.
  if (!run.missed.empty()) bridge_log()->warn("generate_due_recurring_spendings: periods missed {}", run.missed.dump());
  Json failures = Json::array();
  for (const std::string& line : run.errors) failures.push_back(line);
  return Json{{"ok", true}, {"generated", run.generated}, {"errors", run.failed}, {"failures", failures}};
}

}  // namespace

void register_spending_methods(MethodRegistry& r, const SpendingContext& ctx) {
  const Json none = Json::object();
  const Json rows = Json{{"rows", Json::array()}};
  r.add("get_spendings", {loose("filters", nullptr)}, rows, [ctx](const Args& a) {
    Json listed = Json::array();
    for (const StoredSpending& row : ctx.spendings->list_spendings(page_payload(a[0]))) listed.push_back(row.to_dict());
    return to_jsonable(Json{{"ok", true}, {"rows", listed}});
  });
  r.add("save_spending", {loose("payload")}, none, [ctx](const Args& a) { return save_spending(ctx, a[0]); });
  r.add("delete_spending", {loose("spending_id")}, none, [ctx](const Args& a) {
    const bool deleted = ctx.spendings->delete_spending(page_int(a[0]));
    return Json{{"ok", deleted}, {"reason", deleted ? "" : "not_found"}};
  });
  r.add("import_spending_xml", {loose("path")}, none, [ctx](const Args& a) { return import_spending_xml(ctx, a[0]); });
  // The title is accepted and not shown: the dialog keeps the platform's own.
  r.add("pick_xml_file", {loose("dialog_title", "")}, none, [ctx](const Args&) { return pick_xml_file(ctx); });
  r.add("get_recurring_spendings", {}, rows, [ctx](const Args&) {
    Json list = Json::array();
    for (const StoredRecurringTemplate& row : ctx.recurring->template_rows()) list.push_back(row.to_dict());
    return to_jsonable(Json{{"ok", true}, {"rows", list}});
  });
  r.add("save_recurring_spending", {loose("payload")}, none,
        [ctx](const Args& a) { return save_recurring_spending(ctx, a[0]); });
  r.add("delete_recurring_spending", {loose("recurring_id")}, none, [ctx](const Args& a) {
    return Json{{"ok", ctx.recurring->delete_recurring(page_int(a[0]))}};
  });
  r.add("generate_due_recurring_spendings", {}, none,
        [ctx](const Args&) { return generate_due_recurring_spendings(ctx); });
}

}  // namespace nubelia::api
