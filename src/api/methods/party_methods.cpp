// Page methods of the issuers and their master data: the issuer profile and fiscal
// settings, the roster and the active issuer, the invoice form's option lists, series and
// numbers, customers, products, saved bank accounts and the logo.
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <typeinfo>

#include "api/methods/party_methods.h"
#include "api/page_answers.h"
#include "api/page_events.h"
#include "api/page_values.h"
#include "api/serializers.h"
#include "config/secure_config.h"
#include "config/settings_keys.h"
#include "models/party_form_reader.h"
#include "models/value_readers.h"
#include "services/invoicing/current_issuer_provider.h"
#include "services/invoicing/issuer_profile_service.h"
#include "services/invoicing/issuer_repository.h"
#include "services/invoicing/party_records.h"
#include "utils/errors.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/timezone.h"
#include "utils/validators.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

// Starts from an explicit array: a default Json is null, and with no rows the page would get null
// in place of an empty list.
Json rows_of(const std::vector<Json>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(r);
  return to_jsonable(list);
}

// The default series names Madrid's year, the year the store numbers it in.
int current_year() { return madrid_year(); }

// The active NIF, the empty text when there is none or the provider fails.
std::string active_nif_or_empty(const PartyContext& ctx) {
  // Used by the series methods, which can go on without an active issuer. Methods that must not
  // continue on a failed read call get_active_nif directly and let the exception out.
  try {
    return ctx.active_issuer->get_active_nif();
  } catch (const std::exception&) {
    log_swallowed(*bridge_log(), "Reading the active NIF");
    return {};
  }
}

// A change to an issuer's data goes into the event log (which writes only in
// local-compliance mode); its failure never changes the page's answer.
template <class Detail>
void record_config_change(const PartyContext& ctx, Detail&& detail) {
  // The detail arrives as a callable and is built inside the guarded step, so an exception while
  // putting it together is contained just like a failed write. Callers run this after the change
  // is stored, which keeps refused changes out of the log.
  guarded_step("CAMBIO_CONFIG_OT log failed", [&] {
    auto log = ctx.bridge.event_log();
    // Thrown to reach the guard around it, so a missing log is handled the same way as a log that
    // fails.
    if (!log) throw std::runtime_error("the bridge has no event log");
    log->record_event("CAMBIO_CONFIG_OT", detail());
  });
}

// The answer to a refused master-data form: its reason, and for a name no record could
// carry (too long, a control character) the text saying why.
template <class Record>
Json form_refusal(const Outcome<Record, FormRefusal>& read) {
  // Precondition: the refusal holds at least one field, because front() on an empty list is
  // undefined. A form reader that gains a new refusal has to put its reason code first in that
  // list.
  const std::string reason = read.code().fields.front();
  Json answer = refusal(reason.c_str());
  // For other reasons the code alone goes to the page.
  if (reason == "name_too_long" || reason == "name_control_character") answer["message"] = read.message();
  return answer;
}

// ---- issuer profile and fiscal settings --------------------------------------------------

const char* profile_refusal_reason(IssuerProfileError code) {
  // The switch has no default, so compilers that warn on unhandled enum values can point out a
  // newly added code. The last three codes have no reason of their own and leave the switch for
  // "save_failed"; the service's message, which save_issuer_profile adds, is what distinguishes
  // them.
  switch (code) {
    case IssuerProfileError::nif_required: return "nif_required";
    case IssuerProfileError::invalid_nif: return "invalid_nif";
    case IssuerProfileError::name_required: return "name_required";
    case IssuerProfileError::name_too_long: return "name_too_long";
    case IssuerProfileError::name_control_character: return "name_control_character";
    case IssuerProfileError::address_required: return "address_required";
    case IssuerProfileError::nif_locked:
    case IssuerProfileError::no_profile:
    case IssuerProfileError::not_written: break;
  }
  return "save_failed";
}

Json save_issuer_profile(const PartyContext& ctx, const Json& payload) {
  // A missing or empty payload becomes an empty object, so save_profile judges it like a form with
  // nothing filled in. Any other value is passed on unchanged.
  const Json data = truth_value(payload) ? payload : Json::object();
  const auto saved = ctx.profiles->save_profile(data);
  if (!saved) {
    return Json{{"ok", false}, {"reason", profile_refusal_reason(saved.code())}, {"message", saved.message()}};
  }
  // Reached after a successful save. The logged NIF is taken from the payload and put in upper
  // case, not read back from the stored profile.
  record_config_change(ctx, [&] {
    return Json{{"path", "save_issuer_profile"}, {"nif", to_upper_ascii(payload_text(data, "nif"))}};
  });
  return Json{{"ok", true}};
}

Json get_issuer_profile(const PartyContext& ctx) {
  const auto profile = ctx.active_issuer->get_profile();
  // A profile can exist and still not count as configured: with a NIF of blanks, "configured" is
  // false while "profile" still carries the data, so the page can show what is there.
  const bool configured = profile && !strip(profile->nif).empty();
  return Json{{"ok", true}, {"configured", configured}, {"profile", profile ? issuer_dict(*profile) : Json(nullptr)}};
}

Json get_last_invoice_issuer(const PartyContext& ctx) {
  auto issuer = ctx.profiles->get_last_invoice_issuer();
  // Two cases become null: no issuer at all, and an issuer value that is present but empty. The
  // page therefore has one test to make.
  const bool present = issuer && truth_value(*issuer);
  return to_jsonable(Json{{"ok", true}, {"issuer", present ? *issuer : Json(nullptr)}});
}

// ---- issuer roster -------------------------------------------------------------------------

Json save_issuer(const PartyContext& ctx, const Json& raw) {
  // The reader turns the raw form into a complete RosterIssuer or a refusal, so nothing is stored
  // from a form that failed its checks. The answer gives the NIF as the reader produced it, which
  // need not be the text the page sent.
  const auto read = read_issuer_form(raw);
  if (!read) return form_refusal(read);
  const RosterIssuer& issuer = read.value();
  const std::int64_t id = ctx.records->save_issuer(issuer);
  record_config_change(ctx, [&] { return Json{{"path", "save_issuer"}, {"nif", issuer.nif}, {"name", issuer.name}}; });
  return Json{{"ok", true}, {"id", id}, {"nif", issuer.nif}};
}

Json delete_issuer(const PartyContext& ctx, const Json& raw) {
  // Normalized before the lookup and tested afterwards, so input that normalizes to nothing is
  // refused without asking the roster.
  const std::string nif = normalize_nif(page_text(raw));
  if (nif.empty()) return refusal("nif_required");
  // Through the repository: an issuer with invoice records keeps its row (its chain stays
  // named), and the active issuer cannot go, so the active pointer never names nothing.
  const auto deleted = ctx.roster->delete_issuer(nif);
  if (deleted) return Json{{"ok", true}};
  // The two refusals that protect data keep their own reasons; any other code is answered as
  // "not_found".
  switch (deleted.code()) {
    case IssuerRepositoryError::has_invoices: return refusal("has_invoices");
    case IssuerRepositoryError::active_issuer: return refusal("active_issuer");
    default: return refusal("not_found");
  }
}

Json get_issuers_from_invoices(const PartyContext& ctx) {
  // Holds the NIFs not to be offered: first those of the roster, then each one added below. Both
  // sides are stripped and put in upper case, since otherwise a difference in spelling would offer
  // a registered issuer again.
  std::set<std::string> known;
  for (const auto& r : ctx.records->issuers()) known.insert(to_upper_ascii(strip(r.nif)));
  Json rows = Json::array();
  for (const auto& [nif_raw, name] : ctx.records->issuers_on_invoices()) {
    const std::string nif = to_upper_ascii(strip(nif_raw));
    // With " b12345678" and "B12345678" both on invoices and neither in the roster, the first adds
    // a row for "B12345678" and the second is skipped, so the name met first is the one shown. A
    // blank NIF identifies nobody and is left out.
    if (nif.empty() || known.count(nif)) continue;
    known.insert(nif);
    rows.push_back(Json{{"nif", nif}, {"name", strip(name)}});
  }
  return to_jsonable(Json{{"ok", true}, {"rows", rows}});
}

Json get_manager_for_tercero(const PartyContext& ctx) {
  // If several issuers carry the mark, the first in the store's order is taken.
  for (const auto& r : ctx.records->issuers()) {
    if (r.is_manager) return Json{{"ok", true}, {"name", r.name}, {"nif", to_upper_ascii(r.nif)}};
  }
  return refusal("not_configured");
}

// ---- active issuer -------------------------------------------------------------------------

Json issuer_option(const std::string& nif, const std::string& name) {
  // The label falls back to the NIF so that an option is not shown as empty brackets: "Taller Sur"
  // with "B12345678" gives "Taller Sur (B12345678)", and without a name it gives "B12345678".
  return Json{{"nif", nif}, {"name", name}, {"label", name.empty() ? nif : name + " (" + nif + ")"}};
}

Json get_issuer_options(const PartyContext& ctx) {
  const auto& provider = ctx.active_issuer;
  // Read outside any guard: if the provider fails here, the method fails as a whole and does not
  // report an empty active issuer.
  const std::string active = provider->get_active_nif();
  Json options = Json::array();
  for (const auto& r : provider->list_issuers()) options.push_back(issuer_option(r.nif, r.name));
  if (options.empty()) {
    // Data made before any issuer was registered: offer the issuers of the records.
    guarded_step("legacy issuer fallback failed", [&] {
      for (const auto& [nif, name] : ctx.records->issuers_on_invoices()) options.push_back(issuer_option(nif, name));
    });
  }
  return Json{{"ok", true}, {"multi_emitter", true}, {"active_nif", active}, {"issuers", options}};
}

Json set_active_issuer(const PartyContext& ctx, const Json& nif) {
  // Null counts as the empty text and goes on to set_active; a number, list or object is an error,
  // not an unknown NIF.
  if (!nif.is_null() && !nif.is_string()) throw InvalidValueError("nif must be text, not " + nif.dump());
  const std::string given = nif.is_string() ? nif.get<std::string>() : std::string();
  // The change comes before the event, so listeners are not told of an issuer that was refused.
  if (!ctx.active_issuer->set_active(strip(given))) return refusal("unknown_nif");
  // The active issuer has already changed at this point, so a failed event must not turn the
  // answer into a failure; the page learns the result from the answer too.
  guarded_step("issuer:changed emit failed",
               [&] { ctx.bridge.emitter()->emit(events::kIssuerChanged, events::issuer_changed(given)); });
  return Json{{"ok", true}, {"nif", given}};
}

// ---- series and numbers ----------------------------------------------------------------------

Json get_next_invoice_number(const PartyContext& ctx, const Json& type_arg, const Json& year_arg,
                             const Json& series_arg) {
  std::string type = page_text(type_arg);
  // A blank type means "F1", and "r1" is looked up as "R1".
  type = to_upper_ascii(type.empty() ? "F1" : type);
  std::optional<int> year;
  // A year of 0, the default given at registration, leaves the optional empty, so the store
  // chooses the year. Any other value must be readable by page_int.
  if (truth_value(year_arg)) year = static_cast<int>(page_int(year_arg));
  // The number the next issue of the active issuer (else of the issuer a flow that names
  // none takes) in the current mode draws.
  std::string nif = ctx.active_issuer->get_active_nif();
  // Without settings there is no default issuer to ask for, and the NIF stays empty.
  if (nif.empty() && ctx.settings) nif = ctx.records->default_issuer_nif(*ctx.settings);
  // Must follow the mode the issue will run in, otherwise the form would show a number from the
  // other sequence. Without settings the records count as real ones.
  const bool test_records = ctx.settings && settings::verifactu_mode(*ctx.settings) == "preproduction";
  // The NIF, the mode, the type, the year and the series together select the sequence, so a value
  // dropped here could show the page a number that the issue does not use.
  auto [series, number] = ctx.records->next_invoice_number(year, type, page_text(series_arg), nif, test_records);
  return Json{{"ok", true}, {"series", series}, {"number", number}};
}

Json get_invoice_series(const PartyContext& ctx) {
  Json list = Json::array();
  // If the active issuer cannot be read, the store is asked with an empty NIF and the method still
  // answers.
  for (const auto& s : ctx.records->invoice_series(active_nif_or_empty(ctx))) list.push_back(s);
  // Built from the current year, not picked from the list: in 2025 it is "F1-2025", whether or not
  // that series is already among those returned.
  return Json{{"ok", true}, {"series", list}, {"default", "F1-" + std::to_string(current_year())}};
}

Json register_invoice_series(const PartyContext& ctx, const Json& name_arg) {
  const std::string name = page_text(name_arg);
  if (name.empty()) return refusal("empty");
  // The store's result is passed on as "ok", so a false here carries no reason, unlike the refusal
  // of an empty name above.
  return Json{{"ok", ctx.records->register_invoice_series(name, active_nif_or_empty(ctx))}, {"series", name}};
}

// ---- customers, products, bank accounts -------------------------------------------------------

Json save_customer(const PartyContext& ctx, const Json& raw) {
  // This method and the two below share one order: read the form, refuse it with the reader's
  // reason, and store the finished record. Checks belong in the reader, because the store call
  // comes straight after it.
  const auto read = read_customer_form(raw);
  if (!read) return form_refusal(read);
  // The id comes from the store, so the page can refer to the row without loading the list again.
  return Json{{"ok", true}, {"id", ctx.records->save_customer(read.value())}};
}

Json save_product(const PartyContext& ctx, const Json& raw) {
  const auto read = read_product_form(raw);
  if (!read) return form_refusal(read);
  return Json{{"ok", true}, {"id", ctx.records->save_product(read.value())}};
}

Json save_bank_account(const PartyContext& ctx, const Json& raw) {
  const auto read = read_bank_account_form(raw);
  if (!read) return form_refusal(read);
  // The page needs this id later: delete_bank_account finds an account by it, whereas customers go
  // by NIF and products by code.
  return Json{{"ok", true}, {"id", ctx.records->save_bank_account(read.value())}};
}

}  // namespace

// Each lambda that uses the context copies it, as it runs after this function has returned. The
// names and the argument order are what the page calls by, so changing either breaks the page.
void register_party_methods(MethodRegistry& r, const PartyContext& ctx) {
  // Shared by the list methods. A neutral object has the fields of that method's answer with empty
  // values, so a page that loops over "rows" finds a list there.
  const Json rows_neutral = {{"rows", Json::array()}};

  // Issuer profile and fiscal settings.
  r.add("should_prompt_issuer_registration", {}, {{"prompt", false}}, [](const Args&) {
    return Json{{"ok", true}, {"prompt", false}, {"reason", "not_required"}};
  });
  r.add("get_active_irpf_rate", {}, {{"irpf_rate", 0.0}}, [ctx](const Args&) {
    return Json{{"ok", true}, {"irpf_rate", ctx.active_issuer->get_irpf_rate()}};
  });
  // A fixed answer that needs no context; null tells the page there are no general settings.
  r.add({"get_fiscal_settings", {}, [](const Args&) { return Json{{"ok", true}, {"settings", nullptr}}; }});
  // Fiscal settings live on each issuer's row in the roster.
  r.add(
      {"save_fiscal_settings", {loose("payload")}, [](const Args&) { return refusal("fiscal_settings_per_issuer"); }});
  r.add("get_issuer_profile", {}, {{"configured", false}, {"profile", nullptr}},
        [ctx](const Args&) { return get_issuer_profile(ctx); });
  r.add("save_issuer_profile", {loose("payload")}, Json::object(),
        [ctx](const Args& a) { return save_issuer_profile(ctx, a[0]); });
  r.add("get_last_invoice_issuer", {}, {{"issuer", nullptr}},
        [ctx](const Args&) { return get_last_invoice_issuer(ctx); });

  // Issuer roster and the active issuer.
  r.add("get_all_issuers", {}, rows_neutral, [ctx](const Args&) {
    return to_jsonable(Json{{"ok", true}, {"rows", rows_of(dict_rows(ctx.records->issuers(), &issuer_dict))}});
  });
  r.add("get_issuers_from_invoices", {}, rows_neutral, [ctx](const Args&) { return get_issuers_from_invoices(ctx); });
  r.add("save_issuer", {loose("payload")}, Json::object(), [ctx](const Args& a) { return save_issuer(ctx, a[0]); });
  r.add("delete_issuer", {loose("nif")}, Json::object(), [ctx](const Args& a) { return delete_issuer(ctx, a[0]); });
  r.add("get_manager_for_tercero", {}, Json::object(), [ctx](const Args&) { return get_manager_for_tercero(ctx); });
  // The neutral value says false for "multi_emitter", while a successful answer says true.
  r.add("get_issuer_options", {}, {{"multi_emitter", false}, {"active_nif", ""}, {"issuers", Json::array()}},
        [ctx](const Args&) { return get_issuer_options(ctx); });
  r.add("set_active_issuer", {loose("nif")}, Json::object(),
        [ctx](const Args& a) { return set_active_issuer(ctx, a[0]); });

  // Series and numbers.
  r.add("get_next_invoice_number", {loose("invoice_type", "F1"), loose("year", 0), loose("series", "")}, Json::object(),
        [ctx](const Args& a) { return get_next_invoice_number(ctx, a[0], a[1], a[2]); });
  r.add("get_invoice_series", {}, {{"series", Json::array()}}, [ctx](const Args&) { return get_invoice_series(ctx); });
  r.add("register_invoice_series", {loose("name")}, Json::object(),
        [ctx](const Args& a) { return register_invoice_series(ctx, a[0]); });

  // Customers, products and saved bank accounts.
  r.add("get_all_customers", {}, rows_neutral, [ctx](const Args&) {
    return to_jsonable(Json{{"ok", true}, {"rows", rows_of(dict_rows(ctx.records->customers(), &customer_dict))}});
  });
  r.add("save_customer", {loose("payload")}, Json::object(), [ctx](const Args& a) { return save_customer(ctx, a[0]); });
  // A blank NIF is refused before the store is asked, and a false from the store is answered as
  // "not_found", so the page can tell a missing argument from a missing customer.
  r.add("delete_customer", {loose("nif")}, Json::object(), [ctx](const Args& a) {
    const std::string nif = page_text(a[0]);
    if (nif.empty()) return refusal("nif_required");
    return ctx.records->delete_customer(nif) ? Json{{"ok", true}} : refusal("not_found");
  });
  r.add("get_all_products", {}, rows_neutral, [ctx](const Args&) {
    return to_jsonable(Json{{"ok", true}, {"rows", rows_of(dict_rows(ctx.records->products(), &product_dict))}});
  });
  r.add("save_product", {loose("payload")}, Json::object(), [ctx](const Args& a) { return save_product(ctx, a[0]); });
  // Follows the same steps as delete_customer, with the product's code as the key.
  r.add("delete_product", {loose("code")}, Json::object(), [ctx](const Args& a) {
    const std::string code = page_text(a[0]);
    if (code.empty()) return refusal("code_required");
    return ctx.records->delete_product(code) ? Json{{"ok", true}} : refusal("not_found");
  });
  r.add("get_all_bank_accounts", {}, rows_neutral, [ctx](const Args&) {
    return to_jsonable(
        Json{{"ok", true}, {"rows", rows_of(dict_rows(ctx.records->bank_accounts(), &bank_account_dict))}});
  });
  r.add("save_bank_account", {loose("payload")}, Json::object(),
        [ctx](const Args& a) { return save_bank_account(ctx, a[0]); });
  // page_id gives no value for input that is not a usable id, and that must be tested before the
  // dereference below.
  r.add("delete_bank_account", {loose("account_id")}, Json::object(), [ctx](const Args& a) {
    const auto id = page_id(a[0]);
    if (!id) return refusal("invalid_id");
    return ctx.records->delete_bank_account(*id) ? Json{{"ok", true}} : refusal("not_found");
  });
}

}  // namespace nubelia::api
