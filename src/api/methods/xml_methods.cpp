// Page methods of registration XML files of stored invoices (rebuild, save a copy, find
// and show the local folder) and the import of another application's last fingerprint as
// the seed of a chain.
#include <filesystem>
#include <stdexcept>

#include "api/methods/xml_methods.h"
#include "api/page_answers.h"
#include "api/page_paths.h"
#include "api/page_values.h"
#include "config/data_folders.h"
#include "services/invoicing/chain_seeds.h"
#include "services/invoicing/stored_invoice_actions.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "utils/os_utils.h"
#include "utils/text.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

// ---- registration XML files ------------------------------------------------------------

const char* record_xml_reason(RecordXmlRefusal refusal) {
  // Without a default label, a compiler can warn when a refusal is added and not mapped here. Both
  // not_found and a value outside the enum reach the return after the switch.
  switch (refusal) {
    case RecordXmlRefusal::local_mode: return "no_xml_in_local_mode";
    case RecordXmlRefusal::aeat_accepted: return "aeat_accepted";
    case RecordXmlRefusal::not_found: break;
  }
  return "not_found";
}

// Writes the invoice's XML again through the stored invoice actions and answers with the path they
// report.
Json generate_invoice_xml(const XmlContext& ctx, const Json& invoice_id) {
  // The mode answers before the id is read.
  if (ctx.actions->local_mode()) return refusal(record_xml_reason(RecordXmlRefusal::local_mode));
  const RegenerateResult written = ctx.actions->regenerate_record_xml(page_int(invoice_id), ctx.system);
  // The result holds either a code or a value, so code() is read only on this failure branch and
  // value() only after it.
  if (!written) return refusal(record_xml_reason(written.code()));
  return Json{{"ok", true}, {"path", written.value()}};
}

// Saves a copy of the invoice's XML to a path given by the page or, when that is empty, to one
// picked in a save dialog. The XML is obtained first, so an invoice that has none is refused
// without a dialog opening. Both kinds of path then go through the same page_destination check.
Json save_invoice_xml(const XmlContext& ctx, const Json& invoice_id, const Json& dest_path) {
  const RecordXmlCopyResult copy = ctx.actions->record_xml_copy(page_int(invoice_id), ctx.system);
  if (!copy) return refusal(record_xml_reason(copy.code()));

  std::string target = page_text(dest_path);
  if (target.empty()) {
    try {
      // A missing window host is treated like a host without windows, because the dialog needs a
      // window to belong to; both end in the "no window" answer.
      auto host = ctx.bridge.window_host();
      auto windows = host ? host->open_windows() : std::vector<std::uint64_t>{};
      if (windows.empty()) return Json{{"ok", false}, {"error", "no window"}};
      auto dialogs = ctx.bridge.file_dialogs();
      // Thrown so that missing dialogs take the same path as a dialog that fails: logged and
      // answered by the catch below.
      if (!dialogs) throw std::runtime_error("file dialogs are not available");
      target = first_dialog_path(dialogs->save_file_dialog(windows.front(), {"XML files (*.xml)", "All files (*.*)"},
                                                           copy->suggested_name, ""));
    } catch (const std::exception& e) {
      log_failure("save_invoice_xml dialog failed", e);
      return Json{{"ok", false}, {"error", e.what()}};
    }
    // An empty path after the dialog means that the user closed it. The answer carries "cancelled"
    // and no reason, so the page can tell it from a failure.
    if (target.empty()) return Json{{"ok", false}, {"cancelled", true}};
    // Must come before page_destination, which accepts a path outside the export folders only when
    // it is among the remembered answers. Without this, a picked "/media/usb/f.xml" would be
    // refused as destination_not_allowed. A path sent by the page is not remembered here.
    ctx.bridge.save_dialog_answers().remember(target);
  }
  const PageDestination dest = page_destination(ctx.bridge.folders(), ctx.database_path, ctx.config.get(),
                                                ctx.bridge.save_dialog_answers(), target);
  if (!dest) {
    bridge_log()->warn("save_invoice_xml: destination {} refused: {}", target, dest.reason());
    return refusal(dest.reason());
  }
  // The XML goes to the temporary path handed to the callback, and the answer reports the path
  // that comes back, not dest.path. A failed write throws out of this method, since no catch
  // surrounds it.
  const fs::path file = write_page_export(
      dest.path, [&](const fs::path& temporary) { write_file_atomically(temporary, copy->xml, 0644); });
  return Json{{"ok", true}, {"path", file.string()}};
}

Json get_invoice_xml_folder(const XmlContext& ctx) {
  // The reverse of generate_invoice_xml, which refuses in local mode: this folder exists only for
  // that mode.
  if (!ctx.actions->local_mode()) return refusal("not_local_mode");
  std::string invoices;
  try {
    invoices = ctx.bridge.folders().data("invoices");
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"reason", "no_data_dir"}, {"error", e.what()}};
  }
  if (invoices.empty()) return refusal("no_data_dir");
  const fs::path folder = fs::path(invoices) / "local_xml";
  std::error_code ec;
  // A folder that is already there is not an error, so repeated calls are fine. The error code
  // form keeps a failure out of the exception path and lets it be answered with its text.
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) {
    // When no error code was set but the path is still not a folder, the message is built here,
    // since ec.message() would describe success.
    const std::string why = ec ? ec.message() : "not a folder: " + folder.string();
    return Json{{"ok", false}, {"reason", "no_data_dir"}, {"error", why}};
  }
  return Json{{"ok", true}, {"path", folder.string()}};
}

Json reveal_path_in_os(const XmlContext& ctx, const Json& path_arg) {
  // Null is let through and ends as "no_path" below; a number, list or object throws to the
  // caller.
  if (!path_arg.is_null() && !path_arg.is_string())
    throw InvalidValueError("the path must be text, got " + path_arg.dump());
  const std::string given = path_arg.is_string() ? strip(path_arg.get<std::string>()) : std::string();
  if (given.empty()) return refusal("no_path");
  // Links and ".." are resolved before the comparison, so a link inside the data folder is judged
  // by where it leads. The resolved path is also the one opened and answered, not the text the
  // page sent.
  const auto canonical = resolve_page_path(given);
  if (!canonical || !within_any(*canonical, read_file_allowlist_roots(ctx.bridge.folders())))
    return refusal("outside_data_dir");
  if (!open_folder(*ctx.bridge.opener(), canonical->string())) return Json{{"ok", false}, {"error", "open_failed"}};
  return Json{{"ok", true}, {"path", canonical->string()}};
}

// ---- hash seed ---------------------------------------------------------------------------

std::string seed_argument(const Json& value) {
  // Null becomes an empty string and is left for import_seed to judge. Any other type that is not
  // text throws, which import_hash_seed answers as "storage_error" with the message.
  if (value.is_null()) return {};
  if (!value.is_string()) throw InvalidValueError("expected text, got " + value.dump());
  return strip(value.get<std::string>());
}

// Two refusals share "invalid_hash"; import_hash_seed sets them apart by adding the error text for
// hash_refused only.
const char* seed_reason(SeedRefusal refusal) {
  switch (refusal) {
    case SeedRefusal::invalid_series: return "invalid_series";
    case SeedRefusal::invalid_hash:
    case SeedRefusal::hash_refused: return "invalid_hash";
    case SeedRefusal::invalid_date: return "invalid_date";
    case SeedRefusal::invalid_number: return "invalid_number";
    case SeedRefusal::series_already_seeded: return "series_already_seeded";
  }
  return "storage_error";
}

// Arguments 0 to 3 are the series, hash, number and date, in the order in which the registration
// below names them. Expected refusals come back as a code, while exceptions are logged and
// answered as "storage_error".
Json import_hash_seed(const XmlContext& ctx, const Args& a) {
  try {
    const SeedResult seeded =
        ctx.seeds->import_seed(seed_argument(a[0]), seed_argument(a[1]), seed_argument(a[2]), seed_argument(a[3]));
    if (seeded) return Json{{"ok", true}};
    const SeedRefusal code = seeded.code();
    // The store's own refusals carry their text.
    if (code == SeedRefusal::hash_refused)
      return Json{{"ok", false}, {"reason", seed_reason(code)}, {"error", seeded.message()}};
    return refusal(seed_reason(code));
  } catch (const std::exception& e) {
    log_failure("import_hash_seed failed", e);
    return Json{{"ok", false}, {"reason", "storage_error"}, {"error", e.what()}};
  }
}

}  // namespace

// The lambdas copy the context, but its `system` and `bridge` members are references, so the
// copies still point at the caller's objects. Those two must outlive the registry; the shared
// pointers keep their own objects alive.
void register_invoice_xml_methods(MethodRegistry& r, const XmlContext& ctx) {
  r.add({"generate_invoice_xml", {loose("invoice_id")}, [ctx](const Args& a) {
           return generate_invoice_xml(ctx, a[0]);
         }});
  r.add({"save_invoice_xml", {loose("invoice_id"), loose("dest_path", "")}, [ctx](const Args& a) {
           return save_invoice_xml(ctx, a[0], a[1]);
         }});
  r.add({"get_invoice_xml_folder", {}, [ctx](const Args&) { return get_invoice_xml_folder(ctx); }});
  r.add({"reveal_path_in_os", {loose("path")}, [ctx](const Args& a) { return reveal_path_in_os(ctx, a[0]); }});
  r.add({"import_hash_seed",
         {loose("series"), loose("previous_hash"), loose("previous_number"), loose("previous_date")},
         [ctx](const Args& a) { return import_hash_seed(ctx, a); }});
}

}  // namespace nubelia::api
