// Batch issuing from a file. The file imports read, check and issue the rows; this family
// reads the page's arguments, sends the page events and shapes the answers.
#include <optional>

#include "api/file_dialogs.h"
#include "api/methods/batch_methods.h"
#include "api/page_answers.h"
#include "api/page_events.h"
#include "api/page_paths.h"
#include "api/page_values.h"

namespace nubelia::api {
namespace {

// Starts from an explicit array so that no lines give [] rather than null.
Json errors_json(const std::vector<std::string>& errors) {
  Json out = Json::array();
  for (const std::string& line : errors) out.push_back(line);
  return out;
}

// A row's answer: what was issued, or the refusal with its reason when it has one of its own.
Json batch_row_json(const BatchRow& row) {
  if (!row.outcome) {
    Json answer = {{"invoice_ref", row.invoice_ref}, {"success", false}, {"error", row.outcome.message()}};
    // A plain creation_failed gets no "reason" key, just the error text; the other kinds add the
    // reason derived from the refusal code.
    if (row.outcome.code().kind != IssueFailure::creation_failed)
      answer["reason"] = issue_refusal_reason(row.outcome.code());
    return answer;
  }
  const BatchInvoice& issued = row.outcome.value();
  return Json{{"invoice_ref", row.invoice_ref},   {"success", true},       {"invoice_number", issued.invoice_number},
              {"pdf_path", issued.pdf_path},      {"total", issued.total}, {"email_sent", issued.email_sent},
              {"email_error", issued.email_error}};
}

// A batch issued: its counts and one answer per row, in row order; its closing events sent.
Json batch_answer(const BridgeState& bridge, const BatchResult& result) {
  // The event count covers every row, refused ones included, while the issued count is separate: 5
  // rows with 1 refused close the progress at 5 of 5 and announce 4 invoices.
  announce_batch_done(bridge, static_cast<std::int64_t>(result.results.size()), result.issued);
  Json results = Json::array();
  for (const BatchRow& row : result.results) results.push_back(batch_row_json(row));
  return to_jsonable(Json{{"ok", true}, {"generated", result.issued}, {"failed", result.failed}, {"results", results}});
}

// Shared by the two issuing methods, so both read the e-mail flag and the series in the same way.
// The language is the page's at the moment of the call.
BatchRequest batch_request(const FileImportContext& ctx, const Json& send_email, const Json& invoice_series) {
  return BatchRequest{ctx.system, ctx.bridge.current_lang(), page_truthy(send_email), page_text(invoice_series)};
}

// The file the page names for a batch, or the answer that refuses it. A path argument that
// cannot be read is answered as a file that could not be parsed.
std::optional<Json> batch_file_refusal(const FileImportContext& ctx, const Json& path_arg, std::string& path) {
  // On acceptance the path is left in the caller's variable and nullopt is returned. A returned
  // answer means the caller must stop and not open the file.
  try {
    path = page_text(path_arg);
    // The path comes from the page, so it is judged against the application folders, the settings
    // and the answers of earlier file dialogs before it is read. A null result means it is
    // accepted.
    const char* why =
        page_import_refusal(ctx.bridge.folders(), ctx.config.get(), ctx.bridge.open_dialog_answers(), path);
    if (why) return refusal(why);
    return std::nullopt;
  } catch (const std::exception& e) {
    log_failure("parse_invoice_csv failed", e);
    return Json{{"ok", false}, {"reason", "parse_failed"}, {"error", e.what()}};
  }
}

// A dialog that throws becomes an ordinary refusal with the error text, and the exception does not
// leave the method.
Json pick_invoice_csv_file(const FileImportContext& ctx) {
  try {
    return pick_one_file(ctx.bridge, {"Tabular files (*.csv;*.xlsx)"});
  } catch (const std::exception& e) {
    log_failure("pick_invoice_csv_file failed", e);
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

// Preview step: reads the invoices and returns them without issuing. The page can then pass rows
// to batch_create_invoices.
Json parse_invoice_csv(const FileImportContext& ctx, const Json& path_arg) {
  try {
    std::string path;
    if (auto refused = batch_file_refusal(ctx, path_arg, path)) return *refused;
    const auto read = ctx.imports->read_invoice_file(path);
    if (!read) return file_refusal_answer(read.code(), read.message(), false);
    // The count covers the invoices that were read. Notices go under "errors" even though "ok" is
    // true, so a partly readable file still shows its problems.
    const auto count = read->invoices.size();
    return to_jsonable(
        Json{{"ok", true}, {"rows", read->invoices}, {"count", count}, {"errors", errors_json(read->notices)}});
  } catch (const std::exception& e) {
    log_failure("parse_invoice_csv failed", e);
    return Json{{"ok", false}, {"reason", "parse_failed"}, {"error", e.what()}};
  }
}

Json batch_create_invoices(const FileImportContext& ctx, const Json& rows, const Json& send_email,
                           const Json& invoice_series) {
  try {
    // Anything but a non-empty array is refused here, before a row is read or a progress event is
    // sent.
    if (!rows.is_array() || rows.empty()) return refusal("no_rows");
    // The progress observer is called while the rows are being issued, so the page can follow the
    // run before this method answers.
    const auto issued = ctx.imports->issue_invoices(
        read_batch_rows(rows), batch_request(ctx, send_email, invoice_series), batch_progress_events(ctx.bridge));
    // False because the rows came from the page and not from a file read in this call; a missing
    // issuer is answered with its reason alone.
    if (!issued) return file_refusal_answer(issued.code(), issued.message(), false);
    return batch_answer(ctx.bridge, issued.value());
  } catch (const std::exception& e) {
    log_failure("batch_create_invoices failed", e);
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

// Reads and issues in one call. It shares the path check with the preview, so a path argument that
// throws there is answered "parse_failed", while an exception later on carries only the error
// text.
Json import_invoice_csv(const FileImportContext& ctx, const Json& path_arg, const Json& send_email,
                        const Json& invoice_series) {
  try {
    std::string path;
    if (auto refused = batch_file_refusal(ctx, path_arg, path)) return *refused;
    const auto issued = ctx.imports->issue_invoice_file(path, batch_request(ctx, send_email, invoice_series),
                                                        batch_progress_events(ctx.bridge));
    // True because the file may already have been read, so a missing issuer also returns the
    // notices collected from it.
    if (!issued) return file_refusal_answer(issued.code(), issued.message(), true);
    // This also sends the closing events, so the page has been told of the new invoices before the
    // notices are added to the answer.
    Json answer = batch_answer(ctx.bridge, issued->batch);
    // The refused rows and the notices of the file stay visible after a one-step import.
    answer["errors"] = errors_json(issued->notices);
    return answer;
  } catch (const std::exception& e) {
    log_failure("import_invoice_csv failed", e);
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace

// Without an emitter nothing is sent, and an exception from the emission is dropped. Callers can
// therefore use it in the middle of a batch without a page problem stopping the remaining rows.
void emit_quietly(const BridgeState& bridge, const char* channel, const Json& payload) {
  try {
    if (auto page = bridge.emitter()) page->emit(channel, payload);
  } catch (const std::exception&) {
  }
}

// The after_reading flag changes the no_issuer answer alone; the other kinds have the same shape
// for every caller.
Json file_refusal_answer(const FileRefusal& refused, const std::string& message, bool after_reading) {
  switch (refused.kind) {
    case FileRefusal::file_too_large: return Json{{"ok", false}, {"reason", "file_too_large"}, {"message", message}};
    case FileRefusal::too_many_rows: return Json{{"ok", false}, {"reason", "too_many_rows"}, {"message", message}};
    case FileRefusal::parse_failed:
      return Json{{"ok", false}, {"reason", "parse_failed"}, {"errors", errors_json(refused.notices)}};
    case FileRefusal::issue_failed:
      // Logged as the batch's own failure is, whichever method issued the file.
      if (refused.failure) log_failure("batch_create_invoices failed", refused.failure);
      return Json{{"ok", false}, {"error", message}, {"errors", errors_json(refused.notices)}};
    case FileRefusal::no_issuer:
      // With after_reading the notices go along, because the user has not seen them in a preview.
      if (after_reading) return Json{{"ok", false}, {"reason", "no_issuer"}, {"errors", errors_json(refused.notices)}};
      return refusal("no_issuer");
    case FileRefusal::no_rows: return refusal("no_rows");
    // Leaves the switch for the final return, which also answers a value outside the listed kinds.
    case FileRefusal::file_not_found: break;
  }
  return refusal("file_not_found");
}

// The returned observer holds the bridge by reference, so it must not be kept longer than the
// bridge lives.
BatchProgressObserver batch_progress_events(const BridgeState& bridge) {
  return [&bridge](int position, int count, const std::string& ref) {
    emit_quietly(bridge, events::kBatchProgress, events::batch_progress(position, count, ref));
  };
}

void announce_batch_done(const BridgeState& bridge, std::int64_t count, std::int64_t issued) {
  // The final progress comes before the created event. For 3 rows it reports 3 of 3 with an empty
  // reference and the flag set to true, which the per-row events do not pass.
  emit_quietly(bridge, events::kBatchProgress, events::batch_progress(count, count, "", true));
  emit_quietly(bridge, events::kInvoiceCreated, events::invoice_created_batch(issued));
}

// Handlers read their arguments by position, so the order of the declared parameters must match
// a[0], a[1] and a[2]. Each holds a copy of the context, whose system and bridge references must
// stay valid as long as the handlers do.
void register_batch_methods(MethodRegistry& r, const FileImportContext& ctx) {
  r.add(
      {"pick_invoice_csv_file", {text("dialog_title", "")}, [ctx](const Args&) { return pick_invoice_csv_file(ctx); }});
  r.add({"parse_invoice_csv", {loose("path")}, [ctx](const Args& a) { return parse_invoice_csv(ctx, a[0]); }});
  // The defaults mean that a call with rows alone sends no e-mail and passes an empty series.
  r.add({"batch_create_invoices",
         {loose("rows"), loose("send_email", false), loose("invoice_series", "")},
         [ctx](const Args& a) { return batch_create_invoices(ctx, a[0], a[1], a[2]); }});
  r.add({"import_invoice_csv",
         {loose("path"), loose("send_email", false), loose("invoice_series", "")},
         [ctx](const Args& a) { return import_invoice_csv(ctx, a[0], a[1], a[2]); }});
}

}  // namespace nubelia::api
