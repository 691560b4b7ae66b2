// Page methods of the settings screen: pick_certificate_file, get_certificate_status,
// save_certificate_config, test_certificate, set_visual_signature; get_verifactu_mode,
// set_verifactu_mode, confirm_verifactu_production_commitment; get_alert_settings,
// set_alert_setting; get_smtp_config, save_smtp_config, test_smtp.
#include "api/methods/settings_methods.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "api/page_answers.h"
#include "api/page_values.h"
#include "config/secure_config.h"
#include "config/settings_keys.h"
#include "models/value_readers.h"
#include "services/aeat/background_service.h"
#include "services/invoicing/current_issuer_provider.h"
#include "services/signing/certificate_service.h"
#include "services/verifactu_mode/verifactu_mode_service.h"
#include "utils/errors.h"
#include "utils/formatters.h"
#include "utils/network_utils.h"
#include "utils/text.h"
#include "utils/timezone.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPkcs12Filter = "PKCS12 files (*.p12;*.pfx)";
// Used when a port is missing or false-like (smtp_port) and when the page's port cannot be read
// (card_port); 587 is the standard mail submission port.
constexpr int kDefaultSmtpPort = 587;

// The error_code overload turns a failed lookup, such as a folder without access, into false
// instead of an exception. Anything at the path counts, a folder included, so true does not mean
// that a certificate can be read there.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// A secret as the page sent it: not trimmed (blanks may belong to it); null as "".
std::string secret_text(const Json& value) {
  // Null and "" end up the same: save_certificate_config stores an empty password and
  // test_certificate answers no_password. A number is refused, not converted, so 1234 sent without
  // quotes throws.
  if (value.is_null()) return {};
  if (!value.is_string()) throw InvalidValueError("the password must be text");
  return value.get<std::string>();
}

// ---- certificate --------------------------------------------------------------------------

Json pick_certificate_file(const SettingsContext& ctx) {
  const auto host = ctx.bridge.window_host();
  // A missing host and a host without windows get the same answer, given before any dialog is
  // asked for.
  if (!host || host->open_windows().empty()) return refusal("no_window");
  return pick_one_file(ctx.bridge, {kPkcs12Filter});
}

// The two settings are read under separate guards, so a failure in one leaves only that one at its
// default ("" or false) and the answer is still ok.
Json get_certificate_status(const SettingsContext& ctx) {
  std::string path;
  try {
    path = ctx.config->get_certificate_path();
  } catch (const std::exception&) {
    log_swallowed(*bridge_log(), "Reading the saved certificate path");
  }
  bool visual = false;
  try {
    visual = ctx.config->get_pdf_visual_signature();
  } catch (const std::exception&) {
    log_swallowed(*bridge_log(), "Reading the visible-signature switch");
  }
  // The path is shown even when nothing exists there: has_cert false beside a non-empty path tells
  // the page that the saved file has gone. has_cert says nothing about the password or whether the
  // file opens.
  return Json{
      {"ok", true}, {"has_cert", path_exists(path)}, {"cert_path_display", path}, {"has_visual_signature", visual}};
}

// Why the certificate file at `path` cannot be used, or nullopt when it is a regular file
// within the cap. Checked by the same read that signing and the submission queue use, so a
// device or FIFO named here is refused before anything reads it for long.
std::optional<Json> certificate_file_refusal(const std::string& path) {
  const RegularFile file = read_certificate_file(path);
  switch (file.error) {
    case RegularFileError::none: return std::nullopt;
    case RegularFileError::empty_path:
    // Both callers deal with an empty path before they get here, so in practice this answers a
    // file that is missing; the error field carries the path that was looked for.
    case RegularFileError::not_found: return Json{{"ok", false}, {"reason", "file_not_found"}, {"error", path}};
    case RegularFileError::not_a_regular_file: return refusal("not_a_regular_file");
    case RegularFileError::too_large: return refusal("file_too_large");
    case RegularFileError::unreadable: break;
  }
  return Json{{"ok", false}, {"reason", "unreadable_file"}, {"error", file.detail}};
}

// Works in three steps: check the file, store path and password together, then tell the submission
// queue. The password is not tried against the file here; test_certificate does that, and a wrong
// one is stored as it was sent.
Json save_certificate_config(const SettingsContext& ctx, const Json& raw_path, const Json& raw_password) {
  const std::string path = page_text(raw_path);
  const std::string password = secret_text(raw_password);
  // An empty path clears the certificate; any other must name a certificate file.
  if (!path.empty()) {
    // Returns before anything is written, so a refused file leaves the previous path and password
    // in place.
    if (auto refused = certificate_file_refusal(path)) return *refused;
  }
  // One save for both: the new file is never paired with the old password, whatever stops
  // the application meanwhile.
  if (!ctx.config->set_all_saved(
          Json{{settings::kCertificatePath, path}, {settings::kCertificatePassword, password}})) {
    return settings_not_saved(*ctx.config);
  }
  // Runs after the save, so the queue is never told of a certificate that the settings failed to
  // keep. A cleared path or an empty password is saved without a call to the queue, and so is any
  // pair when the context has no queue.
  if (!path.empty() && !password.empty() && ctx.queue) {
    guarded_step("background_service.update_certificate failed",
                 [&] { ctx.queue->update_certificate(path, password); });
  }
  return Json{{"ok", true}};
}

// Tries the values on the page without saving them, in order of cost: the arguments, the file,
// opening it with the password, the network probe and last the call to AEAT. The first step that
// fails gives the answer. Fixed causes come back as a reason, free text as an error.
Json test_certificate(const SettingsContext& ctx, const Json& raw_path, const Json& raw_password) {
  const std::string path = page_text(raw_path);
  const std::string password = secret_text(raw_password);
  if (path.empty()) return refusal("no_cert");
  if (password.empty()) return refusal("no_password");
  if (auto refused = certificate_file_refusal(path)) return *refused;

  // Local checks come first: a wrong file or password is answered without any network.
  CertificateInfo info;
  try {
    CertificateService reader;
    auto loaded = reader.open_certificate(path, password);
    if (!loaded) {
      // Only a wrong password has a reason of its own; the other codes answer with the loader's
      // message. not_found is logged as well, because the file was read a moment ago by
      // certificate_file_refusal and must have gone in between.
      switch (loaded.code()) {
        case CertificateLoadError::wrong_password: return refusal("invalid_password");
        case CertificateLoadError::not_found:
          log_failure("test_certificate: load failed", FileNotFoundError(loaded.message()));
          break;
        case CertificateLoadError::unreadable:
        case CertificateLoadError::damaged: break;
      }
      return Json{{"ok", false}, {"error", loaded.message()}};
    }
    // Moved out of the try block because the holder's names and the expiry are needed for the
    // answer after the AEAT call, when the loaded certificate is out of scope.
    info = std::move(loaded).value();
  } catch (const std::exception& e) {
    log_failure("test_certificate: load failed", e);
    return Json{{"ok", false}, {"error", e.what()}};
  }

  // Without a route function a default route is used; its is_online is empty, so the next line
  // falls back to the real probe with a limit of 3 seconds.
  const CertificateTestRoute route = ctx.certificate_test_route ? ctx.certificate_test_route() : CertificateTestRoute{};
  const bool online = route.is_online ? route.is_online() : is_online(3.0);
  if (!online) return refusal("offline");

  try {
    // The client hands the key to the TLS layer in memory; nothing of it is written out.
    const Json use_production = ctx.verifactu_config.value("use_production", Json(false));
    // A configuration without use_production counts as false. The lookup and the client are inside
    // the try, so an exception from either becomes an error answer.
    const AeatService aeat(truth_value(use_production), false, route.aeat);
    const AeatConnectionTest result = aeat.test_connection(path, password);
    // One text serves both outcomes: the service's message on success, the failure's message
    // otherwise. When it is empty, a fixed sentence takes its place, so the page does not show a
    // blank result.
    const std::string& message = result ? result.value() : result.message();
    const bool has_message = !message.empty();
    if (!result) return Json{{"ok", false}, {"error", has_message ? message : "Connection failed"}};
    // The name and validity fields come from the certificate opened locally; only the message
    // comes from the connection test.
    return Json{{"ok", true},
                {"cert_name", info.subject_cn},
                {"cert_first_name", info.given_name},
                {"cert_surname", info.surname},
                {"valid_to", info.valid_to},
                {"message", has_message ? message : "Connection successful"}};
  } catch (const std::exception& e) {
    log_failure("test_certificate: AEAT call failed", e);
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

// ---- VERI*FACTU mode ----------------------------------------------------------------------

Json mode_write_failed() { return Json{{"ok", false}, {"error", "mode_write_failed"}}; }

// All three fields come from one snapshot, so the mode and the issuer's commitment belong to the
// same reading.
Json get_verifactu_mode(const SettingsContext& ctx) {
  const ModeView view = ctx.mode->current();
  return Json{{"ok", true},
              {"mode", view.mode},
              {"active_issuer_nif", view.active_issuer_nif},
              {"active_issuer_committed", view.active_issuer_committed}};
}

// A refused change: its reason, and the stored end of the commitment when it had one.
Json change_refusal(const ModeChange& change, const char* reason) {
  // Without a stored end date the commitment_until key is left out altogether, so the page must
  // test for the key and not for an empty value.
  if (change.commitment_until.empty()) return refusal(reason);
  return Json{{"ok", false}, {"reason", reason}, {"commitment_until", change.commitment_until}};
}

// The mode service decides and stores; this method only turns its code into an answer. Asking for
// the mode already in force is a success, marked with unchanged.
Json set_verifactu_mode(const SettingsContext& ctx, const Json& raw_mode) {
  const ModeChange change = ctx.mode->change(page_text(raw_mode));
  switch (change.code) {
    case ModeChangeCode::changed: return Json{{"ok", true}, {"mode", change.mode}};
    case ModeChangeCode::unchanged: return Json{{"ok", true}, {"mode", change.mode}, {"unchanged", true}};
    case ModeChangeCode::invalid_mode: return refusal("invalid_mode");
    // The change is held back until it is confirmed. The payload gives the page what to show the
    // user; confirm_verifactu_production_commitment takes no arguments, so none of these values
    // come back from the page.
    case ModeChangeCode::requires_commitment_confirmation:
      return Json{
          {"ok", false},
          {"reason", "requires_commitment_confirmation"},
          {"confirmation_payload",
           {{"active_issuer_nif", change.nif}, {"current_mode", change.current_mode}, {"target_mode", change.mode}}}};
    case ModeChangeCode::commitment_unreadable: return change_refusal(change, "commitment_unreadable");
    case ModeChangeCode::no_active_issuer: return refusal("no_active_issuer");
    case ModeChangeCode::commitment_active: return change_refusal(change, "commitment_active");
    // Both write failures leave the switch and share the answer mode_write_failed below; only
    // confirm_verifactu_production_commitment tells a failed commitment write apart.
    case ModeChangeCode::mode_write_failed: break;
    case ModeChangeCode::commitment_write_failed: break;
  }
  return mode_write_failed();
}

Json confirm_verifactu_production_commitment(const SettingsContext& ctx) {
  const ModeChange change = ctx.mode->confirm_production();
  // Tested before the general check below, which would otherwise report this code as
  // mode_write_failed.
  if (change.code == ModeChangeCode::commitment_write_failed) {
    return Json{{"ok", false}, {"error", "commitment_write_failed"}};
  }
  if (change.code != ModeChangeCode::changed) return mode_write_failed();
  Json out = {{"ok", true}, {"mode", change.mode}};
  // With no active issuer the mode has changed but no NIF was committed. This is a success that
  // carries a reason, so a caller must look at ok first and not take a reason for a refusal.
  if (change.nif.empty()) {
    out["reason"] = "no_active_issuer";
  } else {
    out["committed_nif"] = change.nif;
  }
  return out;
}

// ---- quarterly alerts ---------------------------------------------------------------------

Json get_alert_settings(const SettingsContext& ctx) {
  Json out = {{"ok", true}};
  // Each kind has its own guard, so one unreadable switch does not hide the others. The kinds
  // become keys beside "ok" in the same object, so no kind may be called "ok".
  for (auto kind : settings::kQuarterlyAlertKinds) {
    bool enabled = true;  // alerts are opt-out: an unreadable switch counts as on
    try {
      enabled = settings::quarterly_alert_enabled(*ctx.config, kind);
    } catch (const std::exception&) {
      log_swallowed(*bridge_log(), "Reading a quarterly alert switch");
    }
    out[std::string(kind)] = enabled;
  }
  return out;
}

Json set_alert_setting(const SettingsContext& ctx, const Json& raw_kind, const Json& raw_enabled) {
  const std::string kind = page_text(raw_kind);
  // Checked before the settings key is built from the kind, so the page can write only the
  // switches of known kinds and no other setting.
  if (!settings::is_quarterly_alert_kind(kind)) return refusal("unknown_kind");
  const bool enabled = truth_value(raw_enabled);
  if (!ctx.config->set_saved(settings::quarterly_alert_key(kind), enabled)) return settings_not_saved(*ctx.config);
  return Json{{"ok", true}, {"kind", kind}, {"enabled", enabled}};
}

// ---- SMTP ---------------------------------------------------------------------------------

Json stored_smtp(const SecureConfig& config) {
  // Anything stored that is not an object reads as an empty one, so the readers below fall back to
  // their defaults: host "", port 587 and TLS on.
  Json smtp = config.get_smtp_config();
  return smtp.is_object() ? smtp : Json::object();
}

// A port: absent, null, zero, false or empty is the default; otherwise a whole number
// (throws for anything that is not one).
std::int64_t smtp_port(const Json* value) {
  // Null, 0 and "" give 587, while 465 stays 465; a text such as "abc" is not false-like, so it
  // goes on to page_int and throws.
  if (value == nullptr || !page_truthy(*value)) return kDefaultSmtpPort;
  return page_int(*value);
}

// For the port on the page's card: one that cannot be read becomes 587 instead of failing the
// whole save or test.
std::int64_t card_port(const Json& payload) {
  try {
    return smtp_port(model_values::find(payload, "port"));
  } catch (const std::exception&) {
    return kDefaultSmtpPort;
  }
}

// A stored text field as it is stored; "" for a missing or false-like value.
std::string stored_field(const Json& smtp, const char* key) {
  const Json* value = model_values::find(smtp, key);
  // A value stored with another type still reads as text: the number 12345 gives "12345", while 0
  // and false give "".
  if (value == nullptr || !truth_value(*value)) return {};
  return value->is_string() ? value->get<std::string>() : value->dump();
}

// TLS is on unless the record turns it off, so a record without the key does not fall back to an
// unencrypted connection.
bool tls_of(const Json& record) {
  const Json* value = model_values::find(record, "use_tls");
  return value == nullptr || truth_value(*value);
}

// The stored password serves the stored account only: sent to another host or user it
// would hand the secret to whoever runs that server.
std::string password_for(const Json& card, const Json& stored) {
  const std::string typed = payload_text(card, "password");
  if (!typed.empty()) return typed;
  // Host names ignore case, user names do not. With "mail" and "sales" stored, a card with "MAIL"
  // and "sales" gets the stored password, but one with "mail" and "Sales" gets "".
  const bool same_host =
      to_lower_ascii(payload_text(card, "host")) == to_lower_ascii(strip(stored_field(stored, "host")));
  const bool same_user = payload_text(card, "user") == strip(stored_field(stored, "user"));
  return same_host && same_user ? stored_field(stored, "password") : std::string();
}

// The password itself is not sent to the page, only whether one is stored. The page can therefore
// send the card back with the field blank, and password_for fills it in again for the same
// account.
Json get_smtp_config(const SettingsContext& ctx) {
  const Json smtp = stored_smtp(*ctx.config);
  return Json{{"ok", true},
              {"host", stored_field(smtp, "host")},
              {"port", smtp_port(model_values::find(smtp, "port"))},
              {"user", stored_field(smtp, "user")},
              {"from_email", stored_field(smtp, "from_email")},
              {"from_name", stored_field(smtp, "from_name")},
              {"use_tls", tls_of(smtp)},
              {"has_password", !stored_field(smtp, "password").empty()}};
}

// Builds the whole record from the card and replaces the stored one. The old record is read only
// for its password, so a field that the page leaves out is not carried over.
Json save_smtp_config(const SettingsContext& ctx, const Json& raw) {
  const Json payload = page_payload(raw);
  const Json existing = stored_smtp(*ctx.config);
  const Json* clear = model_values::find(payload, "clear_password");
  std::string password = password_for(payload, existing);
  // Clearing applies only when no password was typed; a typed one wins over the flag. It must come
  // after password_for, which would otherwise bring the stored password back.
  if (clear != nullptr && truth_value(*clear) && payload_text(payload, "password").empty()) password.clear();
  const Json record = {{"host", payload_text(payload, "host")},
                       {"port", card_port(payload)},
                       {"user", payload_text(payload, "user")},
                       {"password", password},
                       {"use_tls", tls_of(payload)},
                       {"from_email", payload_text(payload, "from_email")},
                       {"from_name", payload_text(payload, "from_name")}};
  // Settings that no mail could be sent with are refused here, by the rule sending keeps.
  if (SmtpConfig::from_dict(record).header_has_line_break()) return refusal("line_break_in_header");
  if (!ctx.config->set_saved(settings::kSmtp, record)) return settings_not_saved(*ctx.config);
  // Comes after the save so that rebuilt mail services read the new account. The settings are
  // already kept, and the answer does not depend on the refresh.
  if (ctx.refresh_email_services) {
    guarded_step("Refreshing cached email services failed (non-fatal)", [&] { ctx.refresh_email_services(); });
  }
  // Tells the page whether a password remains, which may change without the user touching it: a
  // new host or user with a blank password field drops the stored one.
  return Json{{"ok", true}, {"has_password", !password.empty()}};
}

// Tests the card as it stands, without saving it. A blank password is filled in by password_for as
// in save_smtp_config, so the stored password is used only for the stored host and user;
// clear_password is not looked at.
Json test_smtp(const SettingsContext& ctx, const Json& raw) {
  const Json payload = page_payload(raw);
  const SmtpConfig config(payload_text(payload, "host"), static_cast<int>(card_port(payload)),
                          payload_text(payload, "user"), password_for(payload, stored_smtp(*ctx.config)),
                          tls_of(payload), payload_text(payload, "from_email"), payload_text(payload, "from_name"));
  // Refused before the mailer is built, so an incomplete card causes no connection attempt.
  if (!config.is_valid()) return refusal("incomplete");
  const EmailService mailer(config, ctx.smtp_transport ? ctx.smtp_transport() : SmtpTransportOptions{});
  const EmailResult result = mailer.test_connection();
  if (!result) return Json{{"ok", false}, {"error", result.message()}};
  return Json{{"ok", true}, {"message", result.value()}};
}

}  // namespace

// Unlike certificate_credentials, this drops a saved path with nothing behind it. A failed read
// also gives "", so the caller sees one value for "no certificate".
std::string find_certificate_path(const SecureConfig& config) {
  try {
    std::string saved = config.get_certificate_path();
    if (path_exists(saved)) return saved;
  } catch (const std::exception&) {
    log_swallowed(*bridge_log(), "Reading the saved certificate path");
  }
  return {};
}

// Path and password are read under separate guards, so either may be "" while the other is filled;
// a caller must check both before using the pair.
std::pair<std::string, std::string> certificate_credentials(const SecureConfig& config) {
  std::string path;
  try {
    path = config.get_certificate_path();
  } catch (const std::exception&) {
    log_swallowed(*bridge_log(), "Reading the saved certificate path");
  }
  std::string password;
  try {
    password = config.get_certificate_password();
  } catch (const std::exception&) {
    log_swallowed(*bridge_log(), "Reading the certificate password");
  }
  return {path, password};
}

// The returned function shares ownership of the provider and keeps it alive. The provider must not
// be null, as it is used without a check at each call.
std::function<std::string()> active_nif_of(std::shared_ptr<CurrentIssuerProvider> provider) {
  return [provider = std::move(provider)]() -> std::string {
    try {
      return provider->get_active_nif();
    } catch (const std::exception&) {
      log_swallowed(*bridge_log(), "Asking for the active issuer");
      return {};
    }
  };
}

// Each handler holds its own copy of the context: the shared pointers keep the services alive, and
// verifactu_config stays as it was at registration. The bridge is a reference, though, so the
// BridgeState must outlive the registry's handlers.
void register_settings_methods(MethodRegistry& r, const SettingsContext& ctx) {
  const Json none = Json::object();
  // The title is accepted but not used; the handler ignores its arguments.
  r.add("pick_certificate_file", {text("dialog_title", "")}, none,
        [ctx](const Args&) { return pick_certificate_file(ctx); });
  r.add("get_certificate_status", {}, none, [ctx](const Args&) { return get_certificate_status(ctx); });
  // Arguments reach the handler by position, so a[0] and a[1] must follow the order of the
  // declared names; swapping one side alone would store the password as the path.
  r.add("save_certificate_config", {loose("path"), loose("password")}, none,
        [ctx](const Args& a) { return save_certificate_config(ctx, a[0], a[1]); });
  r.add("test_certificate", {loose("path"), loose("password")}, none,
        [ctx](const Args& a) { return test_certificate(ctx, a[0], a[1]); });
  r.add("set_visual_signature", {loose("enabled")}, none, [ctx](const Args& a) {
    if (!ctx.config->set_saved(settings::kPdfVisualSignature, truth_value(a[0]))) {
      return settings_not_saved(*ctx.config);
    }
    return Json{{"ok", true}};
  });

  r.add("get_verifactu_mode", {}, none, [ctx](const Args&) { return get_verifactu_mode(ctx); });
  r.add("set_verifactu_mode", {loose("mode")}, none, [ctx](const Args& a) { return set_verifactu_mode(ctx, a[0]); });
  r.add("confirm_verifactu_production_commitment", {}, none,
        [ctx](const Args&) { return confirm_verifactu_production_commitment(ctx); });

  r.add("get_alert_settings", {}, none, [ctx](const Args&) { return get_alert_settings(ctx); });
  r.add("set_alert_setting", {loose("kind"), loose("enabled")}, none,
        [ctx](const Args& a) { return set_alert_setting(ctx, a[0], a[1]); });

  r.add("get_smtp_config", {}, none, [ctx](const Args&) { return get_smtp_config(ctx); });
  r.add("save_smtp_config", {loose("payload")}, none, [ctx](const Args& a) { return save_smtp_config(ctx, a[0]); });
  r.add("test_smtp", {loose("payload")}, none, [ctx](const Args& a) { return test_smtp(ctx, a[0]); });
}

}  // namespace nubelia::api
