// Page methods of the quarterly report (get_quarterly_report_data, generate_report_pdf,
// export_report_csv, export_report_xlsx, open_reports_folder), of the register books
// (export_register_csv, generate_register_pdf, export_received_register_csv,
// generate_received_register_pdf), of page files and links (read_file_base64,
// save_text_file, open_external_url) and of the update notice (get_app_update_info,
// dismiss_app_update, open_app_update_url).
#include "api/methods/report_methods.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "api/page_answers.h"
#include "api/page_paths.h"
#include "api/page_values.h"
#include "config/data_folders.h"
#include "config/secure_config.h"
#include "services/documents/document_html.h"
#include "services/documents/report_pdf_service.h"
#include "services/reports/report_export_service.h"
#include "services/reports/reports_service.h"
#include "services/storage/storage_service.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "utils/os_utils.h"
#include "utils/text.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kReadCap = 5242880;  // 5 MiB: the answer stays about 7 MB of text
constexpr const char* kUpdateDismissedKey = "update_banner_dismissed_for";

const std::vector<std::string> kPdfTypes = {"PDF files (*.pdf)", "All files (*.*)"};
const std::vector<std::string> kCsvTypes = {"CSV files (*.csv)", "All files (*.*)"};
const std::vector<std::string> kXlsxTypes = {"Excel files (*.xlsx)", "All files (*.*)"};

bool empty_value(const Json* value) {
  return value == nullptr || value->is_null() || (value->is_string() && value->get<std::string>().empty()) ||
         (value->is_number() && value->get<double>() == 0) || (value->is_boolean() && !value->get<bool>()) ||
         ((value->is_object() || value->is_array()) && value->empty());
}

const Json* member(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

std::string text_of(const Json& record, const char* key) {
  const Json* value = member(record, key);
  if (empty_value(value)) return {};
  return value->is_string() ? value->get<std::string>() : value->dump();
}

ReportsService reports_over(const StorageService& storage) {
  return ReportsService(
      {storage.statistics(), storage.spendings(), storage.recurring_invoices(), storage.recurring_spendings()});
}

// ---- resolution rules shared by the report and register methods ---------------------------

// The NIF the page names, else the active issuer's, else the oldest stored issuer.
Json resolve_report_issuer(const ReportContext& ctx, const Json& issuer_nif) {
  std::string nif = page_text(issuer_nif);
  if (nif.empty() && ctx.active_issuer_nif) {
    try {
      nif = ctx.active_issuer_nif();
    } catch (const std::exception&) {
      // No active issuer to be had: the next rule picks one.
      nif.clear();
    }
  }
  if (!nif.empty()) {
    try {
      if (auto issuer = ctx.storage->issuers().get_issuer(nif)) return *issuer;
    } catch (const std::exception& e) {
      log_failure(("get_issuer('" + nif + "') failed").c_str(), e);
    }
    return Json{{"nif", nif}, {"name", ""}};
  }
  try {
    const auto all = ctx.storage->issuers().get_all_issuers();
    if (!all.empty()) return all.front();
  } catch (const std::exception& e) {
    log_failure("get_all_issuers failed", e);
  }
  return Json::object();
}

// Where a report file goes. `path` empty with `refusal` empty: cancelled (or no window).
struct SaveTarget {
  std::string path;
  const char* refusal = nullptr;
};

// A path the page names is checked like every page-named destination: a save-dialog
// answer or inside the export folders, never a protected file.
SaveTarget resolve_save_path(const ReportContext& ctx, const std::string& dest_path, const std::string& default_name,
                             const std::vector<std::string>& file_types) {
  std::string chosen = dest_path;
  if (chosen.empty()) {
    try {
      chosen = ask_save_path(ctx.bridge, file_types, default_name, get_data_subdir("reports")).path;
    } catch (const std::exception& e) {
      log_failure("save dialog failed", e);
      chosen.clear();
    }
    if (chosen.empty()) return {};
  }
  const PageDestination dest =
      page_destination(ctx.storage.get(), ctx.config.get(), ctx.bridge.save_dialog_answers(), chosen);
  if (!dest) {
    bridge_log()->warn("report destination {} refused: {}", chosen, dest.reason());
    return {{}, dest.reason()};
  }
  return {dest.path.string(), nullptr};
}

std::string resolve_logo_path(const Json& issuer) {
  try {
    const std::string logo = strip(text_of(issuer, "logo_path"));
    std::error_code ec;
    if (!logo.empty() && fs::exists(logo, ec)) return logo;
  } catch (const std::exception&) {
    // A logo is optional: the document is made without one.
  }
  return {};
}

Json written(const std::string& path) { return Json{{"ok", true}, {"path", path}}; }
Json cancelled() { return Json{{"ok", false}, {"cancelled", true}}; }
Json failure(const std::exception& e) { return Json{{"ok", false}, {"error", e.what()}}; }

// Runs a page method's body; a failure is logged as `log_text` and answered with `error`.
template <class Body>
Json answer_or_failure(const std::string& log_text, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    log_failure(log_text.c_str(), e);
    return failure(e);
  }
}

// A count read from report data: missing, null or empty is 0.
std::int64_t count_of(const Json& record, const char* key) {
  const Json* value = member(record, key);
  if (value == nullptr || value->is_null() || (value->is_string() && value->get<std::string>().empty())) return 0;
  return page_int(*value);
}

// ---- quarterly report ---------------------------------------------------------------------

// The value under `key`, or 0 when absent, empty or zero.
Json figure(const Json& record, const char* key) {
  const Json* value = member(record, key);
  return empty_value(value) ? Json(0) : *value;
}

Json get_quarterly_report_data(const ReportContext& ctx, const Args& a) {
  const Json issuer = resolve_report_issuer(ctx, a[2]);
  const std::string nif = text_of(issuer, "nif");
  const Json data =
      reports_over(*ctx.storage)
          .get_quarterly_report_data(static_cast<int>(page_int(a[0])), static_cast<int>(page_int(a[1])), issuer, nif);
  const Json& totals = data.value("totals", Json::object());
  const Json& irpf = data.value("irpf_summary", Json::object());
  const Json* period = member(data, "period");
  const Json* vat = member(data, "vat_breakdown");
  const Json* clients = member(data, "client_breakdown");
  Json preview = {{"ok", true},
                  {"period", empty_value(period) ? Json::object() : *period},
                  {"issuer", {{"nif", nif}, {"name", text_of(issuer, "name")}}},
                  {"totals", Json::object()},
                  {"vat_breakdown", empty_value(vat) ? Json::array() : *vat},
                  {"irpf_summary", Json::object()},
                  {"client_count", clients && (clients->is_array() || clients->is_object()) ? clients->size() : 0}};
  for (const char* key : {"count", "subtotal", "total_vat", "total_irpf", "total_amount"}) {
    preview["totals"][key] = figure(totals, key);
  }
  for (const char* key : {"total_invoices", "invoice_count", "pct_with_irpf", "total_withheld"}) {
    preview["irpf_summary"][key] = figure(irpf, key);
  }
  return to_jsonable(preview);
}

enum class Output { pdf, csv, xlsx };

Json quarterly_file(const ReportContext& ctx, const Args& a, Output output) {
  const Json issuer = resolve_report_issuer(ctx, a[2]);
  const std::string nif = text_of(issuer, "nif");
  const std::int64_t year = page_int(a[0]), quarter = page_int(a[1]);
  const Json data = reports_over(*ctx.storage)
                        .get_quarterly_report_data(static_cast<int>(year), static_cast<int>(quarter), issuer, nif);
  if (count_of(data.value("totals", Json::object()), "count") == 0) return refusal("no_data");

  const char* extension = output == Output::pdf ? ".pdf" : output == Output::xlsx ? ".xlsx" : ".csv";
  const std::string name = std::string(output == Output::pdf ? "Nubelia_Report_Q" : "Nubelia_Export_Q") +
                           std::to_string(quarter) + "_" + std::to_string(year) + "_" + (nif.empty() ? "NIF" : nif) +
                           extension;
  const auto& types = output == Output::pdf ? kPdfTypes : output == Output::xlsx ? kXlsxTypes : kCsvTypes;
  const SaveTarget target = resolve_save_path(ctx, page_text(a[3]), name, types);
  if (target.refusal) return refusal(target.refusal);
  if (target.path.empty()) return cancelled();

  const fs::path file = write_page_export(target.path, [&](const fs::path& temporary) {
    if (output == Output::pdf) {
      ReportPdfService().generate_quarterly_pdf(data, temporary.string(), resolve_logo_path(issuer));
    } else if (output == Output::xlsx) {
      ReportExportService().export_xlsx(data, temporary.string());
    } else {
      ReportExportService().export_csv(data, temporary.string());
    }
  });
  return written(file.string());
}

Json open_reports_folder() {
  const std::string folder = get_data_subdir("reports");
  return Json{{"ok", open_folder(folder)}, {"path", folder}};
}

// ---- register books -----------------------------------------------------------------------

struct RegisterBook {
  const char* method;
  bool received;
  bool pdf;
};

Json register_file(const ReportContext& ctx, const Args& a, const RegisterBook& book) {
  const Json issuer = resolve_report_issuer(ctx, a[1]);
  const std::string nif = text_of(issuer, "nif");
  const ReportsService reports = reports_over(*ctx.storage);
  const std::int64_t year = page_int(a[0]);
  const Json data = book.received ? reports.get_received_register_data(static_cast<int>(year), issuer)
                                  : reports.get_register_data(static_cast<int>(year), issuer, nif);
  if (count_of(data, book.received ? "total_spendings" : "total_invoices") == 0) return refusal("no_data");

  const std::string name = std::string(book.received ? "Nubelia_LibroRecibidas_" : "Nubelia_LibroRegistro_") +
                           std::to_string(year) + "_" + (nif.empty() ? "NIF" : nif) + (book.pdf ? ".pdf" : ".csv");
  const SaveTarget target = resolve_save_path(ctx, page_text(a[2]), name, book.pdf ? kPdfTypes : kCsvTypes);
  if (target.refusal) return refusal(target.refusal);
  if (target.path.empty()) return cancelled();

  const fs::path file = write_page_export(target.path, [&](const fs::path& temporary) {
    if (book.pdf) {
      const std::string logo = resolve_logo_path(issuer);
      if (book.received) {
        ReportPdfService().generate_received_register_pdf(data, temporary.string(), logo);
      } else {
        ReportPdfService().generate_register_pdf(data, temporary.string(), logo);
      }
    } else if (book.received) {
      ReportExportService().export_received_register_csv(data, temporary.string());
    } else {
      ReportExportService().export_register_csv(data, temporary.string());
    }
  });
  return written(file.string());
}

// ---- page files ---------------------------------------------------------------------------

std::string media_type(const fs::path& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".txt", "text/plain"},
      {".csv", "text/csv"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".zip", "application/zip"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  const std::string extension = to_lower_ascii(path.extension().string());
  for (const auto& [ext, type] : types) {
    if (extension == ext) return type;
  }
  return "application/octet-stream";
}

Json read_file_base64(const ReportContext& ctx, const Json& path) {
  if (!path.is_string()) return refusal("not_allowed");
  const PageSource source =
      open_page_source(path.get<std::string>(), page_source_rules(ctx.storage.get(), ctx.config.get()));
  if (!source) return refusal(source.refusal == SourceRefusal::not_found ? "not_found" : "not_allowed");
  if (source.size > kReadCap) return Json{{"ok", false}, {"reason", "too_large"}, {"size", source.size}};
  const std::string bytes = source.read_all();
  return Json{{"ok", true},
              {"mime", media_type(source.path)},
              {"data", document_html::base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())},
              {"size", bytes.size()}};
}

Json save_text_file(const ReportContext& ctx, const Json& content, const Json& default_filename) {
  if (!content.is_string()) throw InvalidValueError("content must be text, got " + content.dump());
  std::string name = page_text(default_filename);
  if (name.empty()) name = "export.txt";
  const SaveDialogChoice choice = ask_save_path(ctx.bridge, {"Text files (*.txt)", "All files (*.*)"}, name, "");
  if (choice.no_window) return Json{{"ok", false}, {"error", "no window"}};
  if (choice.path.empty()) return cancelled();
  // Even a path the user picked is never the database or the settings file.
  const PageDestination dest =
      page_destination(ctx.storage.get(), ctx.config.get(), ctx.bridge.save_dialog_answers(), choice.path);
  if (!dest) return refusal(dest.reason());
  const fs::path file = write_page_export(dest.path, [&](const fs::path& temporary) {
    write_file_atomically(temporary, content.get<std::string>(), 0644);
  });
  return written(file.string());
}

// ---- links --------------------------------------------------------------------------------

// The scheme and authority of a URL by the generic syntax (RFC 3986); nullopt when it
// cannot be parsed.
struct UrlParts {
  std::string scheme;  // lower case; empty when there is none
  std::string authority;
};

std::optional<UrlParts> parse_url(const std::string& url) {
  UrlParts parts;
  std::string_view rest = url;
  const auto colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    const bool scheme_chars = std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (scheme_chars) {
      parts.scheme = to_lower_ascii(url.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    parts.authority = std::string(rest.substr(0, rest.find_first_of("/?#")));
    const bool open = parts.authority.find('[') != std::string::npos;
    const bool close = parts.authority.find(']') != std::string::npos;
    if (open != close) return std::nullopt;  // a bracketed IPv6 host cut short
  }
  return parts;
}

Json unsupported_scheme(const std::string& scheme) {
  return Json{{"ok", false}, {"error", "unsupported scheme: '" + scheme + "'"}};
}

// The longest link opened; far above any real address, short of what an opener chokes on.
constexpr std::size_t kMaxLinkLength = 8192;

// The one check of a link the page asks to open: no white space or control character
// anywhere (a newline or NUL after the host would reach the opener as part of the link),
// one of `schemes`, and an authority naming a host ("https:evil" and "http://" name none).
std::optional<Json> link_refusal(const std::string& url, std::initializer_list<std::string_view> schemes) {
  const auto invalid = Json{{"ok", false}, {"error", "invalid url"}};
  if (url.size() > kMaxLinkLength) return invalid;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return invalid;
  }
  const auto parts = parse_url(url);
  if (!parts) return invalid;
  if (std::find(schemes.begin(), schemes.end(), parts->scheme) == schemes.end())
    return unsupported_scheme(parts->scheme);
  // The host is what is left of the authority without "user@" and ":port".
  std::string_view host = parts->authority;
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() != '[') host = host.substr(0, host.find(':'));
  if (host.empty() || host == "[]") return Json{{"ok", false}, {"error", "missing host"}};
  return std::nullopt;
}

// Hands the link, unchanged, to the platform's opener (Qt desktop services in the
// application): never a shell.
Json open_link(const std::string& url, const char* failed_message) {
  return answer_or_failure(failed_message, [&] {
    if (!get_opener()->open_url(url)) throw std::runtime_error("the system could not open the link");
    return Json{{"ok", true}};
  });
}

Json open_external_url(const Json& url_value) {
  const std::string url = url_value.is_string() ? url_value.get<std::string>() : std::string();
  if (!url_value.is_string() && !url_value.is_null()) return Json{{"ok", false}, {"error", "invalid url"}};
  if (auto refused = link_refusal(url, {"http", "https"})) return *refused;
  return open_link(url, "webbrowser.open failed");
}

// ---- update notice ------------------------------------------------------------------------

std::string dismissed_version(const ReportContext& ctx) {
  const Json stored = ctx.config->get(kUpdateDismissedKey, "");
  if (stored.is_null() || (stored.is_string() && stored.get<std::string>().empty())) return {};
  return stored.is_string() ? stored.get<std::string>() : stored.dump();
}

Json get_app_update_info(const ReportContext& ctx) {
  Json answer = {
      {"ok", true}, {"update_available", false}, {"latest_version", ""}, {"store_url", ""}, {"dismissed_version", ""}};
  try {
    answer["dismissed_version"] = dismissed_version(ctx);
    const std::optional<Json> record = ctx.update_source ? ctx.update_source() : std::nullopt;
    if (!record || empty_value(&*record)) return answer;
    const Json* available = member(*record, "update_available");
    answer["update_available"] = available != nullptr && page_truthy(*available);
    answer["latest_version"] = text_of(*record, "latest_version");
    answer["store_url"] = text_of(*record, "store_url");
    return answer;
  } catch (const std::exception& e) {
    log_failure("get_app_update_info failed", e);
    answer["ok"] = false;
    answer["update_available"] = false;
    answer["latest_version"] = "";
    answer["store_url"] = "";
    return answer;
  }
}

Json dismiss_app_update(const ReportContext& ctx, const Json& version) {
  try {
    const std::string text = empty_value(&version) ? std::string()
                             : version.is_string() ? version.get<std::string>()
                                                   : version.dump();
    // A setting that could not be written would bring the notice back at the next start.
    if (!ctx.config->set(kUpdateDismissedKey, text)) {
      bridge_log()->error("dismiss_app_update failed\n{}", ctx.config->get_last_error());
      return Json{{"ok", false}};
    }
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    log_failure("dismiss_app_update failed", e);
    return Json{{"ok", false}};
  }
}

Json open_app_update_url(const Json& url_value) {
  if (!url_value.is_string() || url_value.get<std::string>().empty()) {
    return Json{{"ok", false}, {"error", "empty url"}};
  }
  const std::string url = url_value.get<std::string>();
  if (auto refused = link_refusal(url, {"http", "https", "ms-windows-store"})) return *refused;
  return open_link(url, "open_app_update_url failed");
}

}  // namespace

void register_report_methods(MethodRegistry& r, const ReportContext& ctx) {
  const Json none = Json::object();
  r.add("get_quarterly_report_data", {loose("year"), loose("quarter"), loose("issuer_nif", "")}, none,
        [ctx](const Args& a) {
          return answer_or_failure("get_quarterly_report_data failed",
                                   [&] { return get_quarterly_report_data(ctx, a); });
        });
  const std::vector<ParamSpec> quarter_params = {loose("year"), loose("quarter"), loose("issuer_nif", ""),
                                                 loose("dest_path", "")};
  r.add("generate_report_pdf", quarter_params, none, [ctx](const Args& a) {
    return answer_or_failure("generate_report_pdf failed", [&] { return quarterly_file(ctx, a, Output::pdf); });
  });
  r.add("export_report_csv", quarter_params, none, [ctx](const Args& a) {
    return answer_or_failure("_run_quarterly_export(csv) failed", [&] { return quarterly_file(ctx, a, Output::csv); });
  });
  r.add("export_report_xlsx", quarter_params, none, [ctx](const Args& a) {
    return answer_or_failure("_run_quarterly_export(xlsx) failed",
                             [&] { return quarterly_file(ctx, a, Output::xlsx); });
  });
  r.add("open_reports_folder", {}, none, [](const Args&) {
    return answer_or_failure("open_reports_folder failed", [] { return open_reports_folder(); });
  });

  const std::vector<ParamSpec> register_params = {loose("year"), loose("issuer_nif", ""), loose("dest_path", "")};
  for (const RegisterBook book :
       {RegisterBook{"export_register_csv", false, false}, RegisterBook{"generate_register_pdf", false, true},
        RegisterBook{"export_received_register_csv", true, false},
        RegisterBook{"generate_received_register_pdf", true, true}}) {
    r.add(book.method, register_params, none, [ctx, book](const Args& a) {
      return answer_or_failure(std::string(book.method) + " failed", [&] { return register_file(ctx, a, book); });
    });
  }

  r.add("read_file_base64", {loose("path")}, none, [ctx](const Args& a) {
    return answer_or_failure("read_file_base64 failed", [&] { return read_file_base64(ctx, a[0]); });
  });
  r.add("save_text_file", {loose("content"), loose("default_filename", "")}, none, [ctx](const Args& a) {
    return answer_or_failure("save_text_file failed", [&] { return save_text_file(ctx, a[0], a[1]); });
  });
  r.add("open_external_url", {loose("url")}, none, [](const Args& a) { return open_external_url(a[0]); });

  r.add("get_app_update_info", {}, none, [ctx](const Args&) { return get_app_update_info(ctx); });
  r.add("dismiss_app_update", {loose("version", "")}, none,
        [ctx](const Args& a) { return dismiss_app_update(ctx, a[0]); });
  r.add("open_app_update_url", {loose("url")}, none, [](const Args& a) { return open_app_update_url(a[0]); });
}

}  // namespace nubelia::api
