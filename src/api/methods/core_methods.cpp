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

#include "api/methods/core_methods.h"
#include "api/methods/declaration_fields.h"
#include "api/methods/queue_methods.h"
#include "api/page_answers.h"
#include "api/page_events.h"
#include "config/verifactu_config.h"
#include "services/aeat/background_service.h"
#include "services/documents/document_service.h"
#include "services/maintenance/database_health.h"
#include "services/security/entry_password.h"
#include "utils/hardware_fingerprint.h"
#include "utils/logging.h"
#include "utils/resource_utils.h"
#include "utils/text.h"
#include "utils/timezone.h"

namespace nubelia::api {
namespace {

// Serves the page's basic needs: application information, translations, the producer's
// declaration, stored preferences, the entry password and the installation number. Most handlers
// read or write the shared settings store; the current language also lives in the bridge, which
// other answers consult. Changing the language or theme tries to save the value and then emits an
// event, and a failed save only adds a warning. The invoice template and the entry password have
// no such second home, so for them a failed save is a refusal. Registration at the end binds the
// handlers, with lifecycle calls going to an object that must outlive the registry.
const char* platform_name() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#else
  return "linux";
#endif
}

// Null, false, 0, "", [] and {} become the empty text; text stays; others their text form.
std::string as_text(const Json& value) {
  if (!truth_value(value)) return "";
  return text_form(value);
}

}  // namespace

std::string read_declaration_text(const std::string& path) {
  // Binary mode delivers the bytes unchanged on each platform; line breaks are made uniform in one
  // place, at the end.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Checked before the text is used: invalid UTF-8 would otherwise surface only when the answer is
  // serialised, without saying which file is at fault.
  if (!is_valid_utf8(raw)) throw std::runtime_error("'utf-8' codec can't decode " + path + ": invalid UTF-8");
  return normalise_line_breaks(raw);
}

namespace {

// ---- preferences, translations and application information ------------------------------

Json get_app_info(const CoreContext& ctx) {
  Json info{{"version", ctx.app_version},
            {"language", ctx.bridge.current_lang()},
            {"theme", ctx.config->get("theme", "dark")},
            {"platform", platform_name()}};
  // The start-up check's finding stays here for a page that loaded after its event.
  if (auto damage = ctx.database ? ctx.database->noted_damage() : std::nullopt) {
    info["database"] = events::database_damaged(*damage);
  }
  // A settings file the start could not read: the page tells the user where it went.
  if (const auto problem = ctx.config->load_problem()) {
    // "kept_as" is null, not an empty text, when there is no path of a kept file to show.
    info["settings_file_problem"] = {{"reason", problem->reason},
                                     {"kept_as", problem->kept_as.empty() ? Json() : Json(problem->kept_as)}};
  }
  return info;
}

Json get_translations(const CoreContext& ctx, const Json& lang) {
  std::string code =
      lang.is_string() && !lang.get<std::string>().empty() ? lang.get<std::string>() : ctx.bridge.current_lang();
  // Falls back in steps: the requested language, then Spanish, then an empty object. With no "fr"
  // table, a request for "fr" gets the Spanish texts. The bridge's current language is not changed
  // by this.
  if (ctx.translations.contains(code)) return ctx.translations[code];
  if (ctx.translations.contains("es")) return ctx.translations["es"];
  return Json::object();
}

Json get_responsible_declaration(const CoreContext& ctx, const Json& lang) {
  std::string code;
  // Null or an empty text selects the current language, and Spanish if that is empty too. A value
  // of another type throws outside the try below, so it does not become an "exception" answer of
  // this method.
  if (truth_value(lang)) {
    if (!lang.is_string()) throw std::invalid_argument("lang must be text");
    code = lang.get<std::string>();
  } else {
    code = ctx.bridge.current_lang();
    if (code.empty()) code = "es";
  }
  code = to_lower_ascii(code);
  // The file name is built from one of three fixed codes, so the page's text never enters the
  // path. Any language other than English or Catalan gets the Spanish file, while "lang" in the
  // answer remains the requested code in lower case.
  std::string file_code = code == "en" ? "EN" : code == "ca" ? "CA" : "ES";
  try {
    auto path = resource_path("src_react/Declaracion_Responsable_Nubelia_" + file_code + ".txt");
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      bridge_log()->warn("Responsible declaration file not found: {}", file_code);
      return Json{{"ok", false}, {"reason", "not_found"}, {"lang", code}};
    }
    // The producer and system are named as this build's AEAT records name them.
    const std::string text = fill_declaration_fields(read_declaration_text(path), ctx.identity);
    return Json{{"ok", true}, {"lang", code}, {"text", text}};
  } catch (const std::exception& e) {
    log_failure("get_responsible_declaration failed", e);
    return Json{{"ok", false}, {"reason", "exception"}, {"message", e.what()}, {"lang", code}};
  }
}

Json set_language(const CoreContext& ctx, const Json& lang) {
  // A language is known only if it has a translation table; the type test comes first because the
  // lookup needs a text.
  if (!lang.is_string() || !ctx.translations.contains(lang.get<std::string>()))
    return Json{{"ok", false}, {"error", "Unknown language: " + text_form(lang)}};
  auto code = lang.get<std::string>();
  // The new language takes effect before it is saved, so it holds for this session even when the
  // settings cannot be written.
  ctx.bridge.set_current_lang(code);
  Json answer{{"ok", true}, {"lang", code}};
  guarded_step("Persisting language failed", [&] {
    // A refused save leaves "ok" true and adds a warning: the page has switched, but the choice
    // may be lost at the next start.
    if (!ctx.config->set("language", code)) answer["warning"] = not_saved_warning(*ctx.config);
  });
  // Emitted whether or not the saving worked, since the language in use has changed in both cases.
  ctx.bridge.emitter()->emit(events::kLanguageChanged, events::language_changed(code));
  return answer;
}

Json set_theme(const CoreContext& ctx, const Json& theme) {
  // The comparison also rejects values that are not text, so reading the theme as a string below
  // cannot fail.
  if (theme != "light" && theme != "dark") return Json{{"ok", false}, {"error", "Unknown theme: " + text_form(theme)}};
  auto value = theme.get<std::string>();
  Json answer{{"ok", true}, {"theme", value}};
  guarded_step("Persisting theme failed", [&] {
    // As with the language, a refused save adds a warning and the event is still sent.
    if (!ctx.config->set("theme", value)) answer["warning"] = not_saved_warning(*ctx.config);
  });
  ctx.bridge.emitter()->emit(events::kThemeChanged, events::theme_changed(value));
  return answer;
}

Json get_invoice_template(const CoreContext& ctx) {
  std::string value = "default";
  try {
    auto stored = ctx.config->get("invoice_template", "default");
    // A stored value of another type is ignored and leaves "default" in place.
    if (stored.is_string()) value = stored.get<std::string>();
  } catch (const std::exception& e) {
    log_failure("Reading invoice_template failed", e);
  }
  Json options = Json::array();
  bool known = false;
  for (const char* name : kInvoiceTemplates) {
    options.push_back(name);
    if (value == name) known = true;
  }
  // A stored name that is no longer among the templates is shown as "default"; the setting itself
  // is not rewritten.
  if (!known) value = "default";
  return Json{{"ok", true}, {"template", value}, {"allowed", true}, {"options", options}};
}

Json set_invoice_template(const CoreContext& ctx, const Json& name) {
  bool known = false;
  for (const char* t : kInvoiceTemplates)
    if (name == t) known = true;
  // Only names from the fixed list pass, and these are texts, so the conversion below cannot fail.
  if (!known) return Json{{"ok", false}, {"error", "Unknown template: " + text_form(name)}};
  auto value = name.get<std::string>();
  try {
    // The stored setting is the only place that holds the choice, so a failed save is answered as
    // a failure and not as a warning.
    if (!ctx.config->set("invoice_template", value)) {
      bridge_log()->error("Persisting invoice_template failed");
      return Json{{"ok", false}, {"error", "save_failed"}};
    }
  } catch (const std::exception& e) {
    log_failure("Persisting invoice_template failed", e);
    return Json{{"ok", false}, {"error", "save_failed"}};
  }
  return Json{{"ok", true}, {"template", value}};
}

// ---- entry password ---------------------------------------------------------------------
//
// A record that can never verify (see entry_password::is_corrupt) counts as no password
// here, so the user can replace or remove it instead of being locked out of the setting.

Json get_entry_password_status(const CoreContext& ctx) {
  bool enabled = false;
  guarded_step("get_entry_password_status failed", [&] {
    enabled = entry_password::is_set(ctx.config.get()) && !entry_password::is_corrupt(ctx.config.get());
  });
  return Json{{"ok", true}, {"allowed", true}, {"enabled", enabled}};
}

Json set_entry_password(const CoreContext& ctx, const Json& current_password, const Json& new_password) {
  try {
    auto* store = ctx.config.get();
    // The current password is asked for only when a usable one is set; a first password, or one
    // replacing a corrupt record, needs none.
    if (entry_password::is_set(store) && !entry_password::is_corrupt(store)) {
      if (!entry_password::verify(store, as_text(current_password)))
        return Json{{"ok", false}, {"reason", "wrong_current"}};
    }
    auto text = as_text(new_password);
    // Blanks at both ends do not count towards the minimum, and the length is taken in characters,
    // not bytes: "  ab  " counts as 2, and "ñ" as 1 although it takes two bytes in UTF-8.
    if (utf8_length(strip_unicode(text)) < static_cast<size_t>(entry_password::kMinLength))
      return Json{{"ok", false}, {"reason", "too_short"}, {"min_length", entry_password::kMinLength}};
    // Stored untrimmed: the login window checks the typed text as it is.
    if (!entry_password::set_password(store, text)) return Json{{"ok", false}, {"reason", "save_failed"}};
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    log_failure("set_entry_password failed", e);
    return Json{{"ok", false}, {"reason", "exception"}, {"error", e.what()}};
  }
}

Json disable_entry_password(const CoreContext& ctx, const Json& current_password) {
  try {
    auto* store = ctx.config.get();
    // Removing a password that is not set succeeds, so repeating the call does no harm.
    if (!entry_password::is_set(store)) return Json{{"ok", true}};
    // The corrupt test comes first and short-circuits: a record that cannot verify is cleared
    // without asking for a password that nothing could match.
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

Json get_hardware_id(const CoreContext& ctx) {
  try {
    // Thrown so that a missing fingerprint object takes the same way out as a failed reading: a
    // log entry and the text "N/A".
    if (!ctx.fingerprint) throw std::runtime_error("no machine fingerprint");
    return ctx.fingerprint->get_installation_number();
  } catch (...) {
    log_swallowed(*bridge_log(), "Reading the installation number");
    // The answer is a plain text in both cases, not an object with "ok", so the page can show it
    // directly.
    return "N/A";
  }
}

}  // namespace

void register_core_methods(MethodRegistry& r, const CoreContext& ctx) {
  // Capturing this reference binds the lambdas to the lifecycle object itself, not to the local
  // name, so they stay valid after this function returns as long as that object lives.
  AppLifecycle& lifecycle = ctx.lifecycle;
  // The emitter is the shell's to bind; a value sent by the page is not an emitter and
  // must never replace the bound one, so a page call of it is rejected.
  r.add_unguarded("bind_emitter", {any("emitter")},
                  [](const Args&) -> Json { throw std::invalid_argument("bind_emitter is reserved for the shell"); });
  r.add_unguarded("shutdown", {}, [&lifecycle](const Args&) -> Json {
    lifecycle.shutdown();
    return nullptr;
  });
  r.add({"verify_integrity_chains", {}, [&lifecycle](const Args&) { return lifecycle.verify_integrity_chains(); }});
  r.add({"quit_app", {}, [&lifecycle](const Args&) { return lifecycle.quit_app(); }});
  r.add_unguarded("get_app_info", {}, [ctx](const Args&) { return get_app_info(ctx); });
  // The default empty text makes a call without a language use the bridge's current one.
  r.add_unguarded("get_translations", {text("lang", "")}, [ctx](const Args& a) { return get_translations(ctx, a[0]); });
  r.add({"get_responsible_declaration", {text("lang", "")}, [ctx](const Args& a) {
           return get_responsible_declaration(ctx, a[0]);
         }});
  r.add({"set_language", {any("lang")}, [ctx](const Args& a) { return set_language(ctx, a[0]); }});
  r.add({"set_theme", {any("theme")}, [ctx](const Args& a) { return set_theme(ctx, a[0]); }});
  r.add({"get_invoice_template", {}, [ctx](const Args&) { return get_invoice_template(ctx); }});
  r.add({"set_invoice_template", {any("template")}, [ctx](const Args& a) { return set_invoice_template(ctx, a[0]); }});
  r.add({"get_entry_password_status", {}, [ctx](const Args&) { return get_entry_password_status(ctx); }});
  // The current password comes first and the new one second; both are accepted as any type and
  // turned into text by the handler.
  r.add({"set_entry_password", {any("current_password"), any("new_password")}, [ctx](const Args& a) {
           return set_entry_password(ctx, a[0], a[1]);
         }});
  r.add({"disable_entry_password", {any("current_password")}, [ctx](const Args& a) {
           return disable_entry_password(ctx, a[0]);
         }});
  r.add({"get_hardware_id", {}, [ctx](const Args&) { return get_hardware_id(ctx); }});
}

}  // namespace nubelia::api
