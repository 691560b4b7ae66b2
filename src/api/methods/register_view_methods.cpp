// Page methods of the invoice register: get_invoice_list, get_invoice_detail,
// send_invoice_email, open_invoice_pdf, open_invoice_folder, open_invoices_folder,
// copy_to_clipboard; the yearly export export_aeat_records; and the event-log views
// get_event_log, get_event_types, get_event_detail, verify_event_chain_api,
// export_event_log.
#include "api/methods/register_view_methods.h"

#include <filesystem>
#include <system_error>

#include "api/page_answers.h"
#include "api/page_events.h"
#include "api/page_paths.h"
#include "api/page_values.h"
#include "api/serializers.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "models/evento.h"
#include "models/value_readers.h"
#include "services/aeat/aeat_export_service.h"
#include "services/invoicing/invoice_delivery.h"
#include "services/invoicing/invoice_register.h"
#include "services/verifactu/event_export_service.h"
#include "services/verifactu/event_log_service.h"
#include "utils/os_utils.h"
#include "utils/text.h"
#include "utils/validators.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;
using model_values::printed;
using model_values::truthy;

// A page text as sent: null and other unset values give the empty text.
std::string sent_text(const Json& value) { return truthy(value) ? printed(value) : std::string(); }

// Takes the pointer that model_values::find gives, so a member that is absent and one that is
// unset read alike; the value may be dereferenced only once this is true.
bool is_set(const Json* value) { return value != nullptr && truthy(*value); }

// ---- register list and detail ---------------------------------------------------------

Json get_invoice_list(const RegisterViewContext& ctx, const Json& environment, const Json& issuer_nif,
                      const Json& page_arg) {
  // Without a page argument the first page is read and the answer holds just ok and rows; the
  // paging members are added further down only when the page sent a number. An unreadable number
  // is refused before the register is read.
  std::int64_t page = 1;
  if (!page_arg.is_null()) {
    const auto given = page_number(page_arg);
    if (!given) return refusal("invalid_page");
    page = *given;
  }
  // An unset environment reaches the register as nullopt, while an unset issuer goes as empty
  // text.
  const std::string env = sent_text(environment);
  const InvoiceRegister::Page listed =
      ctx.invoices->page(env.empty() ? std::nullopt : std::optional(env), sent_text(issuer_nif), page);
  InvoiceBudgets budgets;
  // The budgets are an addition to the rows, so they are read in a guarded step. The map is
  // declared outside it, which leaves an empty one for the rows below when the read fails.
  guarded_step("get_invoice_budget_map failed", [&] { budgets = ctx.invoices->budget_slots(); });
  Json rows = Json::array();
  // Live invoices come first in the answer and archived ones after them, in the order the register
  // gave each.
  for (const StoredInvoiceRow& row : listed.rows) rows.push_back(invoice_register_row(row, budgets));
  // An archived invoice is named by its archive and its row there.
  for (const ArchivedListRow& archived : listed.archived) {
    Json row = invoice_register_row(archived.row, budgets);
    // get_invoice_detail gets this text back as its invoice_id and hands it to
    // ArchivedInvoiceId::parse, so text() and parse() must agree. The bare row id would be looked
    // up among the live invoices instead.
    row["db_id"] = ArchivedInvoiceId{archived.archive, archived.row.id}.text();
    row["archive"] = archived.archive;
    rows.push_back(std::move(row));
  }
  Json answer{{"ok", true}, {"rows", std::move(rows)}};
  if (!page_arg.is_null()) {
    // Room for the page's members first: a member list that grows copies the rows.
    answer.get_ref<Json::object_t&>().reserve(5);
    // ok and rows are already in, so these three fill the five places reserved; another member
    // here needs a larger reserve.
    answer["page"] = page;
    answer["page_size"] = InvoiceRegister::kPageRows;
    answer["has_more"] = listed.more;
  }
  return answer;
}

// The id is tried first as the archive text that get_invoice_list writes into db_id, and is read
// as a number only when that parse fails. Only an archived invoice's answer carries the archive
// member.
Json get_invoice_detail(const RegisterViewContext& ctx, const Json& invoice_id) {
  if (const auto archived = ArchivedInvoiceId::parse(invoice_id)) {
    // As kept: an archive's files are not made again.
    const auto view = ctx.invoices->archived_invoice(*archived);
    if (!view) return Json{{"ok", false}, {"error", "not_found"}};
    Json answer = invoice_register_detail(*view, view->row.pdf_path, false);
    answer["archive"] = archived->archive;
    return answer;
  }
  const auto view = ctx.invoices->invoice(page_int(invoice_id));
  if (!view) return Json{{"ok", false}, {"error", "not_found"}};
  // A PDF the record names that is gone or empty is made again; an invoice issued without
  // one keeps none.
  InvoicePdf pdf{view->row.pdf_path};
  // A stored path of nothing but white space counts as no PDF: the remaker is not asked, and the
  // detail gives the path as stored.
  if (!strip(pdf.path).empty()) {
    pdf = invoice_pdf_or_remade(view->row, ctx.pdf_remaker.get(), ctx.bridge.current_lang(),
                                ctx.bridge.folders().data("invoices"));
  }
  // An empty path at this point means no file was found or made. The detail is still answered,
  // with the path as stored, whereas open_invoice_pdf treats the same outcome as a refusal.
  if (pdf.path.empty()) pdf.path = view->row.pdf_path;
  return invoice_register_detail(*view, pdf.path, pdf.remade);
}

// ---- e-mailing an invoice -------------------------------------------------------------

// The address is checked before the account, and both before the id is read.
Json send_invoice_email(const RegisterViewContext& ctx, const Json& invoice_id, const Json& to_email) {
  // Null becomes empty text first. The stripped address is both the one checked and the one
  // mailed, so blanks around a pasted address do no harm.
  const std::string to = strip(to_email.is_null() ? std::string() : printed(to_email));
  if (!is_plain_email_address(to)) return refusal("invalid_email");
  // send can still refuse for the same reason, which is why the switch below gives this answer a
  // second time.
  if (!ctx.delivery->configured()) return refusal("smtp_not_configured");
  const DeliveryResult mailed = ctx.delivery->send(page_int(invoice_id), to, ctx.bridge.current_lang());
  if (!mailed) {
    // Each refusal is turned into the reason the page knows; no_address shares invalid_email with
    // the check above. pdf_not_found leaves the switch because its answer depends on the message.
    // There is no default, so a new DeliveryRefusal value would also be answered as pdf_not_found
    // until it gets a case.
    switch (mailed.code()) {
      case DeliveryRefusal::smtp_not_configured: return refusal("smtp_not_configured");
      case DeliveryRefusal::not_found: return refusal("not_found");
      case DeliveryRefusal::no_address: return refusal("invalid_email");
      case DeliveryRefusal::pdf_not_found: break;
    }
    if (mailed.message().empty()) return refusal("pdf_not_found");
    return Json{{"ok", false}, {"reason", "pdf_not_found"}, {"error", mailed.message()}};
  }
  // Two results are nested here: mailed tells whether the delivery got as far as sending,
  // mailed->sent whether the sending itself worked.
  if (!mailed->sent) return Json{{"ok", false}, {"reason", "send_failed"}, {"error", mailed->sent.message()}};
  // The mail has gone out by now, so the event is emitted in a guarded step: answering a failed
  // emit as a failure would lead the user to send the invoice twice.
  guarded_step("invoice:emailed emit failed", [&] {
    ctx.bridge.emitter()->emit(events::kInvoiceEmailed,
                               events::invoice_emailed(true, mailed->invoice_number, mailed->to_email, ""));
  });
  Json answer{{"ok", true}, {"to_email", mailed->to_email}};
  // The member is present only when a PDF was made again, so the page has to treat its absence as
  // false.
  if (mailed->pdf_remade) answer["pdf_remade"] = true;
  return answer;
}

// ---- invoice files, folders and the clipboard -----------------------------------------

Json open_invoice_pdf(const RegisterViewContext& ctx, const Json& invoice_id) {
  const auto view = ctx.invoices->invoice(page_int(invoice_id));
  if (!view) return refusal("not_found");
  // This runs whatever the stored path is, unlike in get_invoice_detail, so an invoice that names
  // no PDF also passes through the remaking step.
  const InvoicePdf pdf = invoice_pdf_or_remade(view->row, ctx.pdf_remaker.get(), ctx.bridge.current_lang(),
                                               ctx.bridge.folders().data("invoices"));
  const std::string& path = pdf.path;
  if (path.empty()) {
    const std::string stored = strip(view->row.pdf_path);
    // no_pdf is kept for an invoice that names no file and had no failed attempt. A stored "a.pdf"
    // that is gone gives missing_or_failed with that path, and an empty stored path with a failure
    // text gives missing_or_failed with an empty path and the error.
    if (stored.empty() && pdf.failure.empty()) return refusal("no_pdf");
    Json answer{{"ok", false}, {"reason", "missing_or_failed"}, {"path", stored}};
    if (!pdf.failure.empty()) answer["error"] = pdf.failure;
    return answer;
  }
  // From here the path answered is the file found or made, which can differ from the one stored in
  // the record.
  if (!open_file(*ctx.bridge.opener(), path))
    return Json{{"ok", false}, {"reason", "missing_or_failed"}, {"path", path}};
  Json answer{{"ok", true}, {"path", path}};
  if (pdf.remade) answer["pdf_remade"] = true;
  return answer;
}

Json open_invoice_folder(const RegisterViewContext& ctx, const Json& invoice_id) {
  // An unknown invoice is no refusal here: target stays empty and the invoices folder is opened in
  // its place.
  const auto view = ctx.invoices->invoice(page_int(invoice_id));
  std::string target;
  if (view) {
    // The remaker is not passed on, since only the folder is wanted.
    const std::string pdf = resolve_invoice_pdf_path(view->row, ctx.bridge.folders().data("invoices"));
    if (!pdf.empty()) target = fs::path(pdf).parent_path().string();
  }
  std::error_code ec;
  // The fallback covers an unknown invoice, one without a PDF, a bare file name (its parent path
  // is empty) and a folder that has since gone. With the error code given, is_directory answers
  // false for a path it cannot examine instead of throwing.
  if (target.empty() || !fs::is_directory(target, ec)) target = ctx.bridge.folders().data("invoices");
  // ok is what the opener reported; the path is given either way, so the page can show it when
  // opening failed.
  return Json{{"ok", open_folder(*ctx.bridge.opener(), target)}, {"path", target}};
}

Json open_invoices_folder(const RegisterViewContext& ctx) {
  const std::string target = ctx.bridge.folders().data();
  return Json{{"ok", open_folder(*ctx.bridge.opener(), target)}, {"path", target}};
}

Json copy_to_clipboard(const RegisterViewContext& ctx, const Json& text) {
  try {
    const auto clipboard = ctx.bridge.clipboard();
    // Thrown inside the try so that a null clipboard ends in the same no_clipboard_tool answer as
    // a ClipboardUnavailable raised while copying. Other exceptions leave this method.
    if (!clipboard) throw ClipboardUnavailable("no clipboard is available");
    clipboard->copy_text(printed(text));
  } catch (const ClipboardUnavailable& e) {
    return Json{{"ok", false}, {"reason", "no_clipboard_tool"}, {"error", e.what()}};
  }
  return Json{{"ok", true}};
}

// ---- export destinations --------------------------------------------------------------

const std::vector<std::string> kZipTypes = {"ZIP archive (*.zip)", "All files (*.*)"};

// The issuer an export is for: the one the page names, else the active one.
std::string export_issuer(const RegisterViewContext& ctx, const Json& issuer_nif) {
  // The result is empty when the page names no issuer and the callback is unset, returns empty
  // text or throws. Both exports answer that with no_issuer before a save dialog is opened.
  std::string nif = page_text(issuer_nif);
  if (nif.empty() && ctx.active_issuer_nif) {
    try {
      nif = ctx.active_issuer_nif();
    } catch (const std::exception&) {
      nif.clear();  // no active issuer to fall back on: the caller refuses
    }
  }
  return nif;
}

// A destination the page named (or the save dialog answered) as a file to create: allowed
// by the page-path rules and inside a folder that exists. Empty path with `refusal` set
// when not.
struct ExportDestination {
  fs::path path;
  // Stays null when path is set. Callers test the path and return this unchanged as their whole
  // answer.
  Json refusal;
};

ExportDestination check_export_destination(const RegisterViewContext& ctx, const std::string& target) {
  // A path picked in a dialog is checked here like one the page sent. The rules are given the
  // remembered dialog answers, so a pick must be recorded before this call.
  const PageDestination dest = page_destination(ctx.bridge.folders(), ctx.database_path, ctx.config.get(),
                                                ctx.bridge.save_dialog_answers(), target);
  if (!dest) return {{}, refusal(dest.reason())};
  std::error_code ec;
  // A missing folder is refused, not created, and so is one that cannot be examined.
  if (!fs::is_directory(dest.path.parent_path(), ec)) return {{}, refusal("folder_not_found")};
  return {dest.path, nullptr};
}

// Records an export on the chain of the issuer whose records were exported.
void record_export(const RegisterViewContext& ctx, const char* event_type, const std::string& issuer_nif,
                   const Json& detail) {
  // Held in a named string because guarded_step takes a plain pointer, which must stay valid
  // throughout the call.
  const std::string failed = std::string(event_type) + " log failed";
  guarded_step(failed.c_str(), [&] {
    // Thrown within the guarded step, so a null event log costs the entry but not the finished
    // export.
    if (!ctx.event_log) throw std::runtime_error("the event log is not available");
    // The export stands whether or not its entry was written.
    ctx.event_log->record_event_for(issuer_nif, event_type, detail).discard();
  });
}

// ---- yearly record export -------------------------------------------------------------

Json export_aeat_records(const RegisterViewContext& ctx, const Json& year, const Json& dest_zip,
                         const Json& issuer_nif) {
  const std::string issuer = export_issuer(ctx, issuer_nif);
  if (issuer.empty()) return refusal("no_issuer");
  std::string target = page_text(dest_zip);
  // Only an empty dest_zip opens the dialog; a path from the page goes straight to the destination
  // check.
  if (target.empty()) {
    try {
      const auto host = ctx.bridge.window_host();
      // A null host counts as no open window. The dialog needs a window to belong to, so this is
      // answered apart from a cancelled one.
      const auto windows = host ? host->open_windows() : std::vector<std::uint64_t>{};
      if (windows.empty()) return Json{{"ok", false}, {"error", "no window"}};
      // Year 2024 and issuer "X1" suggest "Nubelia_AEAT_2024_X1.zip". An unreadable year throws
      // here and is answered as an error before the dialog opens.
      const std::string name = "Nubelia_AEAT_" + std::to_string(page_int(year)) + "_" + issuer + ".zip";
      const auto dialogs = ctx.bridge.file_dialogs();
      if (!dialogs) throw std::runtime_error("file dialogs are not available");
      target = first_dialog_path(dialogs->save_file_dialog(windows.front(), kZipTypes, name, ""));
    } catch (const std::exception& e) {
      log_failure("export_aeat_records dialog failed", e);
      return Json{{"ok", false}, {"error", e.what()}};
    }
    if (target.empty()) return Json{{"ok", false}, {"cancelled", true}};
    // Must come before check_export_destination, which is handed these answers: it is how a folder
    // the user picked is told from one the page merely named.
    ctx.bridge.save_dialog_answers().remember(target);
  }
  const ExportDestination dest = check_export_destination(ctx, target);
  if (dest.path.empty()) return dest.refusal;

  const int fiscal_year = static_cast<int>(page_int(year));
  AeatExportResult result;
  // The export has to write to the file it is handed, not to dest.path, and everything after uses
  // the returned path. The result is filled by reference from inside the callback.
  const fs::path written = write_page_export(
      dest.path, [&](const fs::path& file) { result = ctx.aeat_export->export_year(fiscal_year, issuer, file); });
  // Recorded only after the file is written: an export that throws leaves no entry.
  record_export(
      ctx, "EXPORTACION_REGISTROS_FACTURACION", issuer,
      Json{{"year", fiscal_year}, {"issuer_nif", issuer}, {"path", written.string()}, {"invoices", result.invoices}});
  Json quarters = Json::object();
  // All four quarters are answered even when some have no invoices: counts of {1: 12, 3: 5} become
  // q1 12, q2 0, q3 5, q4 0.
  for (int q = 1; q <= 4; ++q) {
    const auto it = result.per_trimester.find(q);
    quarters["q" + std::to_string(q)] = it == result.per_trimester.end() ? 0 : it->second;
  }
  return Json{{"ok", true}, {"path", written.string()}, {"invoices", result.invoices}, {"per_trimester", quarters}};
}

// ---- event log views ------------------------------------------------------------------

bool local_mode(const RegisterViewContext& ctx) {
  // The common gate of get_event_log, get_event_detail and export_event_log. A null event log is
  // an error and throws, whereas a mode other than local is a normal answer.
  if (!ctx.event_log) throw std::runtime_error("the event log is not available");
  return ctx.event_log->local_mode_active();
}

// ok stays true because nothing failed; the page recognises this case by the skipped member.
Json not_local_mode() { return Json{{"ok", true}, {"skipped", "not_local_mode"}}; }

Json get_event_log(const RegisterViewContext& ctx, const Args& a) {
  if (!local_mode(ctx)) {
    Json answer = not_local_mode();
    // The empty list and zero total let the page read the same members in either mode.
    answer["events"] = Json::array();
    answer["total"] = 0;
    return answer;
  }
  // Only the upper date goes through through_end_of_day. These four values feed both rows and
  // count, so the list and its total follow one filter.
  const std::string issuer = page_text(a[0]), type = page_text(a[1]), from = page_text(a[2]),
                    to = EventExportService::through_end_of_day(page_text(a[3]));
  // Unset, zero and negative limits all end as 500: a limit of 50 stays 50, while -3 becomes 500.
  // No value asks for an unlimited list.
  const std::int64_t asked = truthy(a[4]) ? page_int(a[4]) : 0;
  const auto& events = *ctx.events;
  Json rows = Json::array();
  for (const StoredEvent& event : events.rows(issuer, type, from, to, asked > 0 ? asked : 500)) {
    Json row = event.to_dict();
    // The list leaves out the signed XML; get_event_detail sends the event with all its members.
    row.erase("signed_xml");
    rows.push_back(std::move(row));
  }
  // The total is counted without the limit: 1200 matching events with no limit sent give 500 rows
  // and a total of 1200.
  return Json{{"ok", true}, {"events", rows}, {"total", events.count(issuer, type, from, to)}};
}

Json get_event_types() {
  Json types = Json::array();
  for (const auto type : kEventTypes) types.push_back(std::string(type));
  return Json{{"ok", true}, {"event_types", types}};
}

Json get_event_detail(const RegisterViewContext& ctx, const Json& event_id) {
  std::int64_t id = 0;
  // The id is read before the mode is tested, so an unreadable one is refused in every mode.
  try {
    id = page_int(event_id);
  } catch (const std::exception&) {
    return Json{{"ok", false}, {"error", "invalid_event_id"}};
  }
  if (!local_mode(ctx)) return not_local_mode();
  const auto row = ctx.events->row(id);
  if (!row) return refusal("not_found");
  return Json{{"ok", true}, {"event", row->to_dict()}};
}

Json verify_event_chain_api(const RegisterViewContext& ctx, const Json& issuer_nif) {
  if (!ctx.event_log) throw std::runtime_error("the event log is not available");
  // There is no local-mode gate here. ok says that the check ran and valid how the chain fared, so
  // a broken chain is ok true with valid false. The issuer answered is the one the check reports,
  // not the argument.
  const auto checked = ctx.event_log->verify_chain(page_text(issuer_nif));
  if (!checked) return Json{{"ok", false}, {"error", checked.message()}};
  return Json{{"ok", true}, {"valid", checked->valid}, {"issuer_nif", checked->issuer_nif}};
}

Json export_event_log(const RegisterViewContext& ctx, const Args& a) {
  if (!local_mode(ctx)) return not_local_mode();
  // The arguments run date_from, date_to, issuer_nif, dest_path, unlike get_event_log, where the
  // issuer comes first.
  const std::string issuer = export_issuer(ctx, a[2]);
  if (issuer.empty()) return refusal("no_issuer");
  std::string target = page_text(a[3]);
  if (target.empty()) {
    try {
      target = ask_save_path(ctx.bridge, kZipTypes, "Nubelia_eventlog_" + issuer + ".zip",
                             ctx.bridge.folders().data("reports"))
                   .path;
    } catch (const std::exception& e) {
      // A dialog that fails is logged and then answered as cancelled; export_aeat_records answers
      // the error text instead.
      log_failure("save dialog failed", e);
      target.clear();
    }
    if (target.empty()) return Json{{"ok", false}, {"cancelled", true}};
  }
  const ExportDestination dest = check_export_destination(ctx, target);
  if (dest.path.empty()) return dest.refusal;

  Json result;
  const fs::path written = write_page_export(dest.path, [&](const fs::path& file) {
    result = ctx.events->export_events(issuer, page_text(a[0]), page_text(a[1]), file);
  });
  // The pointers found here reach into result, which must stay unchanged until the answer is
  // built. A count the export left out is answered as 0, and a missing per_type as an empty
  // object.
  const Json* counted = model_values::find(result, "events");
  const std::int64_t events = is_set(counted) ? page_int(*counted) : 0;
  const Json* skipped = model_values::find(result, "skipped_no_xml");
  const Json* per_type = model_values::find(result, "per_type");
  const std::string date_from = sent_text(a[0]), date_to = sent_text(a[1]);
  record_export(ctx, "EXPORTACION_REGISTROS_EVENTOS", issuer,
                Json{{"issuer_nif", issuer},
                     {"path", written.string()},
                     {"events", events},
                     {"date_from", date_from},
                     {"date_to", date_to}});
  return Json{{"ok", true},
              {"path", written.string()},
              {"events", events},
              {"per_type", is_set(per_type) ? *per_type : Json::object()},
              {"skipped_no_xml", is_set(skipped) ? page_int(*skipped) : 0},
              {"issuer_nif", issuer},
              {"date_from", date_from},
              {"date_to", date_to}};
}

}  // namespace

void register_register_view_methods(MethodRegistry& r, const RegisterViewContext& ctx) {
  const Json no_rows = Json{{"rows", Json::array()}};
  // Each handler that needs ctx holds its own copy, which keeps the shared services alive with it.
  // The bridge member is a reference even in the copy, so the BridgeState must outlive the
  // registry. The positions in Args follow the parameter list given here.
  r.add("get_invoice_list", {loose("environment", nullptr), loose("issuer_nif", nullptr), integer_or_null("page")},
        no_rows, [ctx](const Args& a) { return get_invoice_list(ctx, a[0], a[1], a[2]); });
  r.add("get_invoice_detail", {loose("invoice_id")}, {},
        [ctx](const Args& a) { return get_invoice_detail(ctx, a[0]); });
  r.add("send_invoice_email", {loose("invoice_id"), loose("to_email")}, {{"reason", "exception"}},
        [ctx](const Args& a) { return send_invoice_email(ctx, a[0], a[1]); });
  r.add("open_invoice_pdf", {loose("invoice_id")}, {}, [ctx](const Args& a) { return open_invoice_pdf(ctx, a[0]); });
  r.add("open_invoice_folder", {loose("invoice_id")}, {},
        [ctx](const Args& a) { return open_invoice_folder(ctx, a[0]); });
  r.add("open_invoices_folder", {}, {}, [ctx](const Args&) { return open_invoices_folder(ctx); });
  r.add("copy_to_clipboard", {loose("text")}, {}, [ctx](const Args& a) { return copy_to_clipboard(ctx, a[0]); });
  r.add("export_aeat_records", {loose("year"), loose("dest_zip", ""), loose("issuer_nif", "")}, {},
        [ctx](const Args& a) { return export_aeat_records(ctx, a[0], a[1], a[2]); });
  // The default limit repeats the 500 that get_event_log falls back to; change both together.
  r.add("get_event_log",
        {loose("issuer_nif", ""), loose("event_type", ""), loose("date_from", ""), loose("date_to", ""),
         loose("limit", 500)},
        {}, [ctx](const Args& a) {
          // Its failure answer names the error before the empty list.
          try {
            return get_event_log(ctx, a);
          } catch (const std::exception& e) {
            log_failure("get_event_log failed", e);
            return Json{{"ok", false}, {"error", e.what()}, {"events", Json::array()}, {"total", 0}};
          }
        });
  r.add("get_event_types", {}, {}, [](const Args&) { return get_event_types(); });
  r.add("get_event_detail", {loose("event_id")}, {}, [ctx](const Args& a) { return get_event_detail(ctx, a[0]); });
  r.add("verify_event_chain_api", {loose("issuer_nif", "")}, {},
        [ctx](const Args& a) { return verify_event_chain_api(ctx, a[0]); });
  r.add("export_event_log",
        {loose("date_from", ""), loose("date_to", ""), loose("issuer_nif", ""), loose("dest_path", "")}, {},
        [ctx](const Args& a) { return export_event_log(ctx, a); });
}

}  // namespace nubelia::api
