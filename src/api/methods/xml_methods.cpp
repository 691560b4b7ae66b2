// Page methods of registration XML files of stored invoices (rebuild, save a copy, find
// and show the local folder) and the import of another application's last fingerprint as
// the seed of a chain.
#include <cctype>
#include <filesystem>
#include <typeinfo>

#include "api/methods/xml_methods.h"
#include "api/page_answers.h"
#include "api/page_paths.h"
#include "api/page_values.h"
#include "api/serializers.h"
#include "config/data_folders.h"
#include "config/settings_keys.h"
#include "services/formats/xml_service.h"
#include "services/invoicing/invoice_service.h"
#include "services/storage/invoice_store.h"
#include "services/storage/numbering_store.h"
#include "services/storage/store_error.h"
#include "services/storage/submission_store.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "utils/os_utils.h"
#include "utils/text.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

// Anything but the local modes submits.
bool local_mode(const SecureConfig& config) {
  return settings::is_local_mode(config.get(settings::kVerifactuMode, settings::kDefaultVerifactuMode));
}

std::string row_text(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<Json> stored_invoice(const XmlContext& ctx, const Json& invoice_id, std::int64_t& id) {
  id = page_int(invoice_id);
  const auto view = ctx.records->get_invoice_by_id(id);
  if (!view) return std::nullopt;
  return stored_invoice_dict(*view);
}

// The record as it was chained: the stored fingerprint, link and time stamp, so nothing is
// hashed again; the system identity is today's.
VerifactuRecord rebuilt_record(const XmlContext& ctx, const Json& row) {
  Invoice invoice = Invoice::from_dict(row);
  auto stamp = invoice.generation_timestamp;
  return VerifactuRecord(VerifactuRecordFields{
      .invoice = std::move(invoice),
      .hash_value = row_text(row, "hash_value"),
      .previous_hash = row_text(row, "previous_hash"),
      .previous_invoice_number = row_text(row, "previous_invoice_number"),
      .previous_invoice_date = row_text(row, "previous_invoice_date"),
      .generation_timestamp = stamp,
      .system_info = ctx.system,
  });
}

std::string soap_xml(const XmlContext& ctx, const VerifactuRecord& record) {
  return ctx.xml->generate_invoice_xml(record).xml;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The stem of the row's files. Issuing gives a later invoice with an already used full
// number the stem with "_2", "_3", ...; its PDF name shows which one, so the rebuilt copy
// replaces this invoice's file and not another's.
std::string row_file_stem(const Invoice& invoice, const Json& row) {
  std::string stem = invoice_file_stem(invoice.full_invoice_number());
  const std::string pdf = fs::path(row_text(row, "pdf_path")).filename().string();
  const std::string prefix = "Factura_" + stem + "_";
  if (pdf.size() > prefix.size() + 4 && pdf.compare(0, prefix.size(), prefix) == 0 &&
      pdf.compare(pdf.size() - 4, 4, ".pdf") == 0) {
    const std::string n = pdf.substr(prefix.size(), pdf.size() - prefix.size() - 4);
    if (all_digits(n)) stem += "_" + n;
  }
  return stem;
}

// ---- registration XML files ------------------------------------------------------------

Json generate_invoice_xml(const XmlContext& ctx, const Json& invoice_id) {
  if (local_mode(*ctx.config)) return refusal("no_xml_in_local_mode");
  std::int64_t id = 0;
  auto row = stored_invoice(ctx, invoice_id, id);
  if (!row) return refusal("not_found");
  // What AEAT accepted is the record on file; a rebuild (possibly under a newer system
  // identity) must not take its place.
  if (is_accepted_status(row_text(*row, "aeat_status"))) return refusal("aeat_accepted");

  const VerifactuRecord record = rebuilt_record(ctx, *row);
  const std::string xml = soap_xml(ctx, record);
  ctx.submissions->update_invoice_xml(id, xml);

  std::string written;
  try {
    auto service = ctx.invoices;
    const fs::path folder = service ? service->aeat_xml_dir : fs::path();
    if (!folder.empty()) {
      fs::create_directories(folder);
      const fs::path path = folder / ("Factura_" + row_file_stem(record.invoice, *row) + ".xml");
      write_file_atomically(path, xml, 0644);
      written = path.string();
    }
  } catch (const std::exception& e) {
    bridge_log()->warn("generate_invoice_xml: disk write failed: {}", e.what());
    written.clear();
  }
  return Json{{"ok", true}, {"path", written}};
}

std::string suggested_xml_name(const Json& row) {
  const std::string series = row_text(row, "invoice_series"), number = row_text(row, "invoice_number");
  return !series.empty() && !number.empty() ? series + "-" + number + ".xml" : "invoice.xml";
}

Json save_invoice_xml(const XmlContext& ctx, const Json& invoice_id, const Json& dest_path) {
  std::int64_t id = 0;
  auto row = stored_invoice(ctx, invoice_id, id);
  if (!row) return refusal("not_found");

  std::string xml;
  if (local_mode(*ctx.config)) {
    xml = ctx.xml->generate_invoice_xml(rebuilt_record(ctx, *row), false, true, std::nullopt, true).xml;
  } else {
    xml = ctx.submissions->get_invoice_xml(id).value_or("");
    if (xml.empty()) {
      xml = soap_xml(ctx, rebuilt_record(ctx, *row));
      ctx.submissions->update_invoice_xml(id, xml);
    }
  }

  std::string target = page_text(dest_path);
  if (target.empty()) {
    try {
      auto host = ctx.bridge.window_host();
      auto windows = host ? host->open_windows() : std::vector<std::uint64_t>{};
      if (windows.empty()) return Json{{"ok", false}, {"error", "no window"}};
      auto dialogs = ctx.bridge.file_dialogs();
      if (!dialogs) throw std::runtime_error("file dialogs are not available");
      target = first_dialog_path(dialogs->save_file_dialog(windows.front(), {"XML files (*.xml)", "All files (*.*)"},
                                                           suggested_xml_name(*row), ""));
    } catch (const std::exception& e) {
      log_failure("save_invoice_xml dialog failed", e);
      return Json{{"ok", false}, {"error", e.what()}};
    }
    if (target.empty()) return Json{{"ok", false}, {"cancelled", true}};
    ctx.bridge.save_dialog_answers().remember(target);
  }
  const PageDestination dest = page_destination(ctx.bridge.folders(), ctx.database_path, ctx.config.get(),
                                                ctx.bridge.save_dialog_answers(), target);
  if (!dest) {
    bridge_log()->warn("save_invoice_xml: destination {} refused: {}", target, dest.reason());
    return refusal(dest.reason());
  }
  const fs::path file =
      write_page_export(dest.path, [&](const fs::path& temporary) { write_file_atomically(temporary, xml, 0644); });
  return Json{{"ok", true}, {"path", file.string()}};
}

Json get_invoice_xml_folder(const XmlContext& ctx) {
  if (!local_mode(*ctx.config)) return refusal("not_local_mode");
  std::string invoices;
  try {
    invoices = ctx.bridge.folders().data("invoices");
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"reason", "no_data_dir"}, {"error", e.what()}};
  }
  if (invoices.empty()) return refusal("no_data_dir");
  const fs::path folder = fs::path(invoices) / "local_xml";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) {
    const std::string why = ec ? ec.message() : "not a folder: " + folder.string();
    return Json{{"ok", false}, {"reason", "no_data_dir"}, {"error", why}};
  }
  return Json{{"ok", true}, {"path", folder.string()}};
}

Json reveal_path_in_os(const XmlContext& ctx, const Json& path_arg) {
  if (!path_arg.is_null() && !path_arg.is_string())
    throw InvalidValueError("the path must be text, got " + path_arg.dump());
  const std::string given = path_arg.is_string() ? strip(path_arg.get<std::string>()) : std::string();
  if (given.empty()) return refusal("no_path");
  const auto canonical = resolve_page_path(given);
  if (!canonical || !within_any(*canonical, read_file_allowlist_roots(ctx.bridge.folders())))
    return refusal("outside_data_dir");
  if (!open_folder(*ctx.bridge.opener(), canonical->string())) return Json{{"ok", false}, {"error", "open_failed"}};
  return Json{{"ok", true}, {"path", canonical->string()}};
}

// ---- hash seed ---------------------------------------------------------------------------

// Letters A-Z, digits, "-", four digits ("F1-2026", "FAC12-2026"): the series forms the
// numbering accepts.
bool valid_seed_series(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] >= 'A' && s[i] <= 'Z') ++i;
  if (i == 0) return false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return s.size() == i + 5 && s[i] == '-' && all_digits(std::string_view(s).substr(i + 1));
}

bool valid_seed_hash(const std::string& h) {
  if (h.size() != 64) return false;
  for (char c : h)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// DD-MM-YYYY by shape only.
bool valid_seed_date(const std::string& d) {
  return d.size() == 10 && d[2] == '-' && d[5] == '-' && all_digits(d.substr(0, 2)) && all_digits(d.substr(3, 2)) &&
         all_digits(d.substr(6));
}

std::string seed_argument(const Json& value) {
  if (value.is_null()) return {};
  if (!value.is_string()) throw InvalidValueError("expected text, got " + value.dump());
  return strip(value.get<std::string>());
}

Json import_hash_seed(const XmlContext& ctx, const Args& a) {
  try {
    const std::string series = seed_argument(a[0]), hash = seed_argument(a[1]), number = seed_argument(a[2]),
                      date = seed_argument(a[3]);
    if (!valid_seed_series(series)) return refusal("invalid_series");
    if (!valid_seed_hash(hash)) return refusal("invalid_hash");
    if (!valid_seed_date(date)) return refusal("invalid_date");
    if (number.empty()) return refusal("invalid_number");
    const auto& numbering = *ctx.numbering;
    try {
      for (const auto& existing : numbering.get_existing_series()) {
        if (existing.series == series) return refusal("series_already_seeded");
      }
    } catch (const std::exception& e) {
      // The store still refuses a repeated fingerprint; the series check is a courtesy.
      bridge_log()->warn("import_hash_seed: existing series not readable: {}", e.what());
    }
    try {
      numbering.import_hash_seed(series, hash, number, date);
    } catch (const InvalidValueError& e) {
      return Json{{"ok", false}, {"reason", "invalid_hash"}, {"error", e.what()}};
    } catch (const StoreError& e) {
      // The fingerprint is stored already: under another series, or in another case.
      if (e.code() == StoreErrorCode::constraint) return refusal("series_already_seeded");
      throw;
    }
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    log_failure("import_hash_seed failed", e);
    return Json{{"ok", false}, {"reason", "storage_error"}, {"error", e.what()}};
  }
}

}  // namespace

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
