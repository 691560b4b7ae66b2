// Core page methods: lifecycle, preferences and translations, entry password,
// installation number.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <typeinfo>

#include "utils/timezone.h"
#include "api/app_api.h"
#include "api/page_answers.h"
#include "api/page_events.h"
#include "services/aeat/background_service.h"
#include "services/documents/document_service.h"
#include "services/security/entry_password.h"
#include "services/storage/storage_service.h"
#include "utils/hardware_fingerprint.h"
#include "utils/logging.h"
#include "utils/resource_utils.h"
#include "utils/text.h"

namespace nubelia::api {
namespace {

// Serves the page's calls for preferences, translations, dashboard figures, the submission queue,
// the entry password and the installation number. register_core_methods ties each page name to a
// member function; the page's arguments arrive as Json and the answer goes back as Json.
// Preferences and the entry password live in _secure_config, while the active language is also
// held in memory, where the translation and declaration lookups fall back on it. Refusals such as
// an unknown theme or a wrong password come back as a record with `ok` false rather than as an
// exception. A change of language or theme is stored first and then announced to the page through
// the emitter.
const char* platform_name() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  // _WIN32 is defined for 64-bit Windows builds too, so this one name covers both widths.
  return "win32";
#else
  return "linux";
#endif
}

// Null, false, 0, "", [] and {} become the empty text; text stays; others their text form.
std::string as_text(const Json& value) {
  // Tested before the conversion, because null or false would otherwise turn into a non-empty word
  // and count as typed text.
  if (!truth_value(value)) return "";
  return text_form(value);
}

// Strict check that decodes each character: stray continuation bytes, cut-off sequences, overlong
// forms, surrogates and values above U+10FFFF are all refused. An empty string is valid.
bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t cp;
    if (c < 0x80) { ++i; continue; }
    // The high bits of the lead byte give the length, the rest start the code point. For C3 A9, C3
    // >> 5 is 6, so len is 2 and cp is 3; the loop below then makes (3 << 6) | 0x29 = 0xE9.
    if ((c >> 5) == 6) { len = 2; cp = c & 0x1F; }
    else if ((c >> 4) == 14) { len = 3; cp = c & 0x0F; }
    else if ((c >> 3) == 30) { len = 4; cp = c & 0x07; }
    else return false;
    // Must come before the loop, which reads s[i + k] without a bounds check of its own.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The bit patterns alone let some bad sequences through. C0 80 decodes to 0, which is below
    // 0x80 and so overlong; a lead byte of F5 passes the four-byte test but yields at least
    // 0x140000.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

// Reads the whole file, refuses it if it is not UTF-8 and turns every line ending into '\n'. Both
// failures throw std::runtime_error, which get_responsible_declaration turns into its "exception"
// answer.
std::string read_declaration_text(const std::string& path) {
  // Binary mode keeps the bytes as stored, so line endings are converted by the loop below alone
  // and equally on each platform.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!valid_utf8(raw)) throw std::runtime_error("'utf-8' codec can't decode " + path + ": invalid UTF-8");
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      // Skips the '\n' of a CRLF pair so that it counts once: "a\r\nb\rc" becomes "a\nb\nc".
      // Working byte by byte is sound because '\r' never occurs inside a multi-byte UTF-8
      // character.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Arguments reach a handler in the order of its declared list, so a[0] is the first one named
// there; reorder both together. The handlers capture `this` and must not be called once the object
// is gone.
void AppApi::register_core_methods() {
  auto& r = registry_;
  // The emitter is the shell's to bind; a value sent by the page is not an emitter and
  // must never replace the bound one, so a page call of it is rejected.
  r.add({"bind_emitter", {any("emitter")},
         [](const Args&) -> Json { throw std::invalid_argument("bind_emitter is reserved for the shell"); },
         false});
  r.add({"shutdown", {}, [this](const Args&) -> Json { shutdown(); return nullptr; }, false});
  r.add({"verify_integrity_chains", {}, [this](const Args&) { return verify_integrity_chains(); }});
  r.add({"quit_app", {}, [this](const Args&) { return quit_app(); }});
  r.add({"get_app_info", {}, [this](const Args&) { return get_app_info(); }, false});
  r.add({"get_translations", {text("lang", "")}, [this](const Args& a) { return get_translations(a[0]); }, false});
  r.add({"get_responsible_declaration", {text("lang", "")},
         [this](const Args& a) { return get_responsible_declaration(a[0]); }});
  r.add({"set_language", {any("lang")}, [this](const Args& a) { return set_language(a[0]); }});
  r.add({"set_theme", {any("theme")}, [this](const Args& a) { return set_theme(a[0]); }});
  r.add({"get_invoice_template", {}, [this](const Args&) { return get_invoice_template(); }});
  r.add({"set_invoice_template", {any("template")}, [this](const Args& a) { return set_invoice_template(a[0]); }});
  r.add({"get_dashboard_stats", {integer_or_null("year"), integer_or_null("month"), integer_or_null("quarter")},
         [this](const Args& a) { return get_dashboard_stats(a[0], a[1], a[2]); }, false});
  r.add({"get_queue_status", {}, [this](const Args&) { return get_queue_status(); }});
  r.add({"trigger_queue_now", {}, [this](const Args&) { return trigger_queue_now(); }});
  r.add({"toggle_background_service", {}, [this](const Args&) { return toggle_background_service(); }});
  r.add({"get_entry_password_status", {}, [this](const Args&) { return get_entry_password_status(); }});
  r.add({"set_entry_password", {any("current_password"), any("new_password")},
         [this](const Args& a) { return set_entry_password(a[0], a[1]); }});
  r.add({"disable_entry_password", {any("current_password")},
         [this](const Args& a) { return disable_entry_password(a[0]); }});
  r.add({"get_hardware_id", {}, [this](const Args&) { return get_hardware_id(); }});
}

// ---- preferences, translations and application information ------------------------------

Json AppApi::get_app_info() {
  // The language comes from memory, not from the settings, so it is right even when set_language
  // could not store it.
  return Json{{"version", _app_version},
              {"language", current_lang()},
              {"theme", _secure_config->get("theme", "dark")},
              {"platform", platform_name()}};
}

// Falls back step by step: the code asked for, the current language when `lang` is empty or not
// text, then the "es" table, then an empty object. An unknown code is therefore answered with the
// "es" texts, not with an error.
Json AppApi::get_translations(const Json& lang) {
  std::string code = lang.is_string() && !lang.get<std::string>().empty() ? lang.get<std::string>() : current_lang();
  // The key is checked first because [] on a missing key would add a null entry, or be undefined
  // behaviour on a const object.
  if (_translations.contains(code)) return _translations[code];
  if (_translations.contains("es")) return _translations["es"];
  return Json::object();
}

Json AppApi::get_responsible_declaration(const Json& lang) {
  std::string code;
  if (truth_value(lang)) {
    // Thrown outside the try block, so a value such as 5 reaches the caller as an exception
    // instead of an `ok` false record.
    if (!lang.is_string()) throw std::invalid_argument("lang must be text");
    code = lang.get<std::string>();
  } else {
    code = current_lang();
    if (code.empty()) code = "es";
  }
  code = to_lower_ascii(code);
  // Any code other than "en" and "ca" gets the ES file, yet the answer's `lang` keeps the code
  // asked for: "FR" reads the ES text and answers "fr".
  std::string file_code = code == "en" ? "EN" : code == "ca" ? "CA" : "ES";
  try {
    auto path = resource_path("src_react/Declaracion_Responsable_Nubelia_" + file_code + ".txt");
    std::error_code ec;
    // With an error_code, exists() returns false on a file system error instead of throwing, so
    // that case is also answered "not_found".
    if (!std::filesystem::exists(path, ec)) {
      bridge_log()->warn("Responsible declaration file not found: {}", file_code);
      return Json{{"ok", false}, {"reason", "not_found"}, {"lang", code}};
    }
    return Json{{"ok", true}, {"lang", code}, {"text", read_declaration_text(path)}};
  } catch (const std::exception& e) {
    log_failure("get_responsible_declaration failed", e);
    return Json{{"ok", false}, {"reason", "exception"}, {"message", e.what()}, {"lang", code}};
  }
}

// Only codes that have a translation table are accepted, and the type is checked first because
// get<std::string>() throws on other types.
Json AppApi::set_language(const Json& lang) {
  if (!lang.is_string() || !_translations.contains(lang.get<std::string>()))
    return Json{{"ok", false}, {"error", "Unknown language: " + text_form(lang)}};
  auto code = lang.get<std::string>();
  // Memory changes before the store is tried. A failed save is only logged, so `ok` means that the
  // language is in use, not that it will survive a restart.
  set_current_lang(code);
  guarded_step("Persisting language failed", [&] {
    if (!_secure_config->set("language", code)) bridge_log()->error("Persisting language failed");
  });
  emitter()->emit(events::kLanguageChanged, events::language_changed(code));
  return Json{{"ok", true}, {"lang", code}};
}

Json AppApi::set_theme(const Json& theme) {
  // A Json value that is not text differs from both names and is refused here, which makes the
  // get<std::string>() below certain to succeed.
  if (theme != "light" && theme != "dark")
    return Json{{"ok", false}, {"error", "Unknown theme: " + text_form(theme)}};
  auto value = theme.get<std::string>();
  guarded_step("Persisting theme failed", [&] {
    if (!_secure_config->set("theme", value)) bridge_log()->error("Persisting theme failed");
  });
  emitter()->emit(events::kThemeChanged, events::theme_changed(value));
  return Json{{"ok", true}, {"theme", value}};
}

// A failed read, a stored value that is not text and a name absent from INVOICE_TEMPLATES all end
// as "default", so the page always receives one of the known cases instead of an error.
Json AppApi::get_invoice_template() {
  std::string value = "default";
  try {
    auto stored = _secure_config->get("invoice_template", "default");
    if (stored.is_string()) value = stored.get<std::string>();
  } catch (const std::exception& e) {
    log_failure("Reading invoice_template failed", e);
  }
  Json options = Json::array();
  bool known = false;
  for (const char* name : INVOICE_TEMPLATES) {
    options.push_back(name);
    if (value == name) known = true;
  }
  if (!known) value = "default";
  return Json{{"ok", true}, {"template", value}, {"allowed", true}, {"options", options}};
}

// Unlike the language and theme setters, this one reports a failed save to the page as
// "save_failed", whether set() returned false or threw.
Json AppApi::set_invoice_template(const Json& name) {
  bool known = false;
  for (const char* t : INVOICE_TEMPLATES)
    if (name == t) known = true;
  if (!known) return Json{{"ok", false}, {"error", "Unknown template: " + text_form(name)}};
  auto value = name.get<std::string>();
  try {
    if (!_secure_config->set("invoice_template", value)) {
      bridge_log()->error("Persisting invoice_template failed");
      return Json{{"ok", false}, {"error", "save_failed"}};
    }
  } catch (const std::exception& e) {
    log_failure("Persisting invoice_template failed", e);
    return Json{{"ok", false}, {"error", "save_failed"}};
  }
  return Json{{"ok", true}, {"template", value}};
}

// ---- dashboard ----------------------------------------------------------------------------

Json AppApi::get_dashboard_stats(const Json& year_arg, const Json& month_arg, const Json& quarter_arg) {
  // One reading of the local clock serves every "now" below.
  std::tm tm{};
  std::string generated_at = local_iso_now(&tm);
  // Null and 0 both mean "not given", and the current date fills in.
  auto given = [](const Json& v) { return v.is_number_integer() && v.get<std::int64_t>() != 0; };
  int year = given(year_arg) ? year_arg.get<int>() : tm.tm_year + 1900;
  int month = given(month_arg) ? month_arg.get<int>() : tm.tm_mon + 1;
  // Without a quarter, it follows the month in use, which may be the page's and not today's: month
  // 5 gives (5 - 1) / 3 + 1 = 2, month 12 gives 4.
  int quarter = given(quarter_arg) ? quarter_arg.get<int>() : (month - 1) / 3 + 1;

  auto& store = *storage_service;
  // These two queries have no handler here, so a failure ends the whole call; the figures after
  // them fall back to zero instead.
  auto month_stats = store.get_statistics(year, month);
  auto year_stats = store.get_statistics(year);

  Json irpf_month = {{"irpf_total", 0.0}, {"irpf_invoice_count", 0}};
  Json irpf_year = {{"irpf_total", 0.0}, {"irpf_invoice_count", 0}};
  try {
    // Assigned one at a time: if the yearly query throws, the monthly figures already read are
    // kept and only the yearly ones stay zero.
    irpf_month = to_jsonable(store.get_irpf_statistics(year, month));
    irpf_year = to_jsonable(store.get_irpf_statistics(year));
  } catch (const std::exception& e) {
    log_failure("get_irpf_statistics failed", e);
  }
  double quarter_vat = 0.0;
  guarded_step("get_quarterly_statistics failed", [&] {
    quarter_vat = store.get_quarterly_statistics(year, quarter).vat;
  });
  std::int64_t pending = 0;
  guarded_step("get_pending_invoices failed", [&] {
    pending = static_cast<std::int64_t>(store.get_pending_invoices().size());
  });
  return to_jsonable(Json{{"year", year},
                          {"month", month},
                          {"quarter", quarter},
                          {"month_stats", to_jsonable(month_stats)},
                          {"year_stats", to_jsonable(year_stats)},
                          {"irpf_month", irpf_month},
                          {"irpf_year", irpf_year},
                          {"quarter_vat", quarter_vat},
                          {"pending_count", pending},
                          {"generated_at", generated_at}});
}

// ---- submission queue ---------------------------------------------------------------------
//
// The certificate checked is the one the queue holds (given at construction, replaced when
// a certificate is saved), not the settings.

Json AppApi::toggle_background_service() {
  // Bound outside the try block because the handler below needs it to report the running state.
  auto& queue = *background_service;
  try {
    if (queue.is_running()) {
      queue.stop();
      return Json{{"ok", true}, {"running", false}};
    }
    // Asked only on the way to starting, so a running queue can be stopped without a certificate.
    if (!queue.certificate_configured())
      return Json{{"ok", false}, {"running", false}, {"reason", "no_certificate"}};
    if (queue.start()) return Json{{"ok", true}, {"running", true}};
    return Json{{"ok", false}, {"running", false}, {"reason", "start_failed"}};
  } catch (const std::exception& e) {
    log_failure("toggle_background_service failed", e);
    // Asked again rather than assumed, since the exception may have come before or after the queue
    // changed state.
    return Json{{"ok", false}, {"running", queue.is_running()}, {"error", e.what()}};
  }
}

Json AppApi::trigger_queue_now() {
  try {
    auto& queue = *background_service;
    if (queue.trigger_now()) return Json{{"ok", true}};
    // The certificate is looked at only after the trigger was refused, to tell the page why; a
    // missing one takes precedence over the queue's last error.
    if (!queue.certificate_configured()) return Json{{"ok", false}, {"reason", "no_certificate"}};
    auto last = queue.last_error();
    return Json{{"ok", false}, {"reason", "trigger_failed"}, {"last_error", last ? *last : std::string()}};
  } catch (const std::exception& e) {
    log_failure("trigger_queue_now failed", e);
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

Json AppApi::get_queue_status() {
  try {
    auto pending = storage_service->get_pending_invoices();
    auto status = background_service->get_status();
    // value() uses its default only when the key is missing; a stored null comes through as null.
    // The truth_value checks below turn both cases into "" or 0.
    auto last = status.value("last_error", Json(nullptr));
    auto until = status.value("time_until_next", Json(nullptr));
    return Json{{"pending_count", static_cast<std::int64_t>(pending.size())},
                {"service_running", status.value("is_running", false)},
                {"last_error", truth_value(last) ? text_form(last) : std::string()},
                {"time_until_next", truth_value(until) ? until : Json(0)}};
  } catch (const std::exception& e) {
    log_failure("get_queue_status failed", e);
    // Keeps the same four keys as the normal answer, so the page needs no separate error form; the
    // failure text travels in `last_error`.
    return Json{{"pending_count", 0}, {"service_running", false}, {"last_error", e.what()}, {"time_until_next", 0}};
  }
}

// ---- entry password ---------------------------------------------------------------------
//
// A record that can never verify (see entry_password::is_corrupt) counts as no password
// here, so the user can replace or remove it instead of being locked out of the setting.

Json AppApi::get_entry_password_status() {
  bool enabled = false;
  guarded_step("get_entry_password_status failed", [&] {
    enabled = entry_password::is_set(_secure_config.get()) && !entry_password::is_corrupt(_secure_config.get());
  });
  return Json{{"ok", true}, {"allowed", true}, {"enabled", enabled}};
}

Json AppApi::set_entry_password(const Json& current_password, const Json& new_password) {
  try {
    auto* store = _secure_config.get();
    // The current password is demanded only when a usable record exists, so a first password can
    // be set without one.
    if (entry_password::is_set(store) && !entry_password::is_corrupt(store)) {
      if (!entry_password::verify(store, as_text(current_password)))
        return Json{{"ok", false}, {"reason", "wrong_current"}};
    }
    auto text = as_text(new_password);
    // Length is measured without surrounding white space, so padding cannot reach the minimum:
    // four spaces around "ab" still count as 2.
    if (utf8_length(strip_unicode(text)) < static_cast<size_t>(entry_password::MIN_LENGTH))
      return Json{{"ok", false}, {"reason", "too_short"}, {"min_length", entry_password::MIN_LENGTH}};
    // Stored untrimmed: the login window checks the typed text as it is.
    if (!entry_password::set_password(store, text)) return Json{{"ok", false}, {"reason", "save_failed"}};
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    log_failure("set_entry_password failed", e);
    return Json{{"ok", false}, {"reason", "exception"}, {"error", e.what()}};
  }
}

Json AppApi::disable_entry_password(const Json& current_password) {
  try {
    auto* store = _secure_config.get();
    // Nothing to remove counts as success, so repeating the call is harmless and needs no
    // password.
    if (!entry_password::is_set(store)) return Json{{"ok", true}};
    // The corruption check comes first: such a record skips verification, which could not succeed,
    // and goes straight to being cleared.
    if (!entry_password::is_corrupt(store) && !entry_password::verify(store, as_text(current_password)))
      return Json{{"ok", false}, {"reason", "wrong_current"}};
    if (!entry_password::clear(store)) return Json{{"ok", false}, {"reason", "save_failed"}};
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    log_failure("disable_entry_password failed", e);
    return Json{{"ok", false}, {"reason", "exception"}, {"error", e.what()}};
  }
}

// ---- installation number ------------------------------------------------------------------

Json AppApi::get_hardware_id() {
  try {
    return get_hardware_fingerprint().get_installation_number();
  } catch (...) {
    // Catches everything, including exceptions not derived from std::exception; the page gets
    // plain text either way, without an `ok` field.
    return "N/A";
  }
}

}  // namespace nubelia::api
