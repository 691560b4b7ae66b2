// Page methods of the issuers and their master data: the issuer profile and fiscal
// settings, the roster and the active issuer, the invoice form's option lists, series and
// numbers, customers, products, saved bank accounts and the logo.
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <typeinfo>

#include "api/methods/party_methods.h"
#include "api/page_answers.h"
#include "api/page_events.h"
#include "api/page_values.h"
#include "config/secure_config.h"
#include "models/value_readers.h"
#include "services/invoicing/current_issuer_provider.h"
#include "services/invoicing/issuer_profile_service.h"
#include "services/invoicing/issuer_repository.h"
#include "services/invoicing/party_records.h"
#include "services/invoicing/record_rules.h"
#include "services/storage/bank_account_store.h"
#include "services/storage/customer_store.h"
#include "services/storage/invoice_store.h"
#include "services/storage/issuer_store.h"
#include "services/storage/numbering_store.h"
#include "services/storage/product_store.h"
#include "utils/errors.h"
#include "utils/logging.h"
#include "utils/numbers.h"
#include "utils/text.h"
#include "utils/timezone.h"
#include "utils/validators.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

Json rows_of(const std::vector<Json>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(r);
  return to_jsonable(list);
}

// The default series names Madrid's year, the year the store numbers it in.
int current_year() { return madrid_year(); }

// The active NIF, the empty text when there is none or the provider fails.
std::string active_nif_or_empty(const PartyContext& ctx) {
  try {
    return ctx.active_issuer->get_active_nif();
  } catch (const std::exception&) {
    log_swallowed(*bridge_log(), "Reading the active NIF");
    return {};
  }
}

using model_values::string_member;

// A change to an issuer's data goes into the event log (which writes only in
// local-compliance mode); its failure never changes the page's answer.
template <class Detail>
void record_config_change(const PartyContext& ctx, Detail&& detail) {
  guarded_step("CAMBIO_CONFIG_OT log failed", [&] {
    auto log = ctx.bridge.event_log();
    if (!log) throw std::runtime_error("the bridge has no event log");
    log->record_event("CAMBIO_CONFIG_OT", detail());
  });
}

// The refusal of a party name that no record could carry (too long, a control character).
std::optional<Json> name_refusal(const std::string& name) {
  const Outcome<void, RecordRule> fits = check_party_name("name", name);
  if (fits) return std::nullopt;
  return Json{{"ok", false}, {"reason", record_rule_reason(fits.code())}, {"message", fits.message()}};
}

// ---- issuer profile and fiscal settings --------------------------------------------------

const char* profile_refusal_reason(IssuerProfileError code) {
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
  const Json data = truth_value(payload) ? payload : Json::object();
  const auto saved = ctx.profiles->save_profile(data);
  if (!saved) {
    return Json{{"ok", false}, {"reason", profile_refusal_reason(saved.code())}, {"message", saved.message()}};
  }
  record_config_change(ctx, [&] {
    return Json{{"path", "save_issuer_profile"}, {"nif", to_upper_ascii(payload_text(data, "nif"))}};
  });
  return Json{{"ok", true}};
}

Json get_issuer_profile(const PartyContext& ctx) {
  auto profile = ctx.active_issuer->get_profile();
  const bool configured = profile && !strip(string_member(*profile, "nif")).empty();
  return to_jsonable(Json{{"ok", true},
                          {"configured", configured},
                          {"profile", profile && !profile->empty() ? Json(*profile) : Json(nullptr)}});
}

Json get_last_invoice_issuer(const PartyContext& ctx) {
  auto issuer = ctx.profiles->get_last_invoice_issuer();
  const bool present = issuer && truth_value(*issuer);
  return to_jsonable(Json{{"ok", true}, {"issuer", present ? *issuer : Json(nullptr)}});
}

// ---- issuer roster -------------------------------------------------------------------------

Json save_issuer(const PartyContext& ctx, const Json& raw) {
  const Json payload = page_payload(raw);
  // One stored form of a NIF everywhere, so one issuer keeps one chain.
  const std::string nif = normalize_nif(payload_text(payload, "nif"));
  if (nif.empty()) return refusal("nif_required");
  if (!validate_nif(nif)) return refusal("invalid_nif");
  IssuerData d;
  d.nif = nif;
  d.name = payload_text(payload, "name");
  if (d.name.empty()) return refusal("name_required");
  if (auto refused = name_refusal(d.name)) return *refused;
  d.address = payload_text(payload, "address");
  d.email = payload_text(payload, "email");
  d.phone = payload_text(payload, "phone");
  d.postal_code = payload_text(payload, "postal_code");
  d.town = payload_text(payload, "town");
  d.province = payload_text(payload, "province");
  d.notes = payload_text(payload, "notes");
  // An empty activity type is a business; a text of blanks is kept as the empty text.
  auto activity = payload.find("activity_type");
  d.activity_type = activity == payload.end() || !truth_value(*activity) ? "business" : page_text(*activity);
  auto rate = payload.find("irpf_rate");
  if (rate == payload.end() || !truth_value(*rate)) {
    d.irpf_rate = 15.0;
  } else if (rate->is_boolean()) {
    d.irpf_rate = 1.0;
  } else if (rate->is_number()) {
    d.irpf_rate = rate->get<double>();
  } else {
    auto v = rate->is_string() ? parse_number(rate->get<std::string>(), false) : std::nullopt;
    if (!v) throw InvalidValueError("irpf_rate is not a number: " + rate->dump());
    d.irpf_rate = *v;
  }
  auto regime = payload.find("default_clave_regimen");
  if (regime == payload.end() || !truth_value(*regime)) {
    d.default_clave_regimen = "01";
  } else if (regime->is_string()) {
    d.default_clave_regimen = regime->get<std::string>();
  } else {
    throw InvalidValueError("default_clave_regimen must be text, not " + regime->dump());
  }
  auto manager = payload.find("is_manager");
  d.is_manager = manager != payload.end() && truth_value(*manager);
  const std::int64_t id = ctx.records->save_issuer(d);
  record_config_change(ctx, [&] { return Json{{"path", "save_issuer"}, {"nif", nif}, {"name", d.name}}; });
  return Json{{"ok", true}, {"id", id}, {"nif", nif}};
}

Json delete_issuer(const PartyContext& ctx, const Json& raw) {
  const std::string nif = normalize_nif(page_text(raw));
  if (nif.empty()) return refusal("nif_required");
  // Through the repository: an issuer with invoice records keeps its row (its chain stays
  // named), and the active issuer cannot go, so the active pointer never names nothing.
  const auto deleted = ctx.roster->delete_issuer(nif);
  if (deleted) return Json{{"ok", true}};
  switch (deleted.code()) {
    case IssuerRepositoryError::has_invoices: return refusal("has_invoices");
    case IssuerRepositoryError::active_issuer: return refusal("active_issuer");
    default: return refusal("not_found");
  }
}

Json get_issuers_from_invoices(const PartyContext& ctx) {
  std::set<std::string> known;
  for (const auto& r : ctx.issuers->get_all_issuers()) known.insert(to_upper_ascii(strip(string_member(r, "nif"))));
  Json rows = Json::array();
  for (const auto& [nif_raw, name] : ctx.invoices->get_issuers_with_invoices()) {
    const std::string nif = to_upper_ascii(strip(nif_raw));
    if (nif.empty() || known.count(nif)) continue;
    known.insert(nif);
    rows.push_back(Json{{"nif", nif}, {"name", strip(name)}});
  }
  return to_jsonable(Json{{"ok", true}, {"rows", rows}});
}

Json get_manager_for_tercero(const PartyContext& ctx) {
  for (const auto& r : ctx.issuers->get_all_issuers()) {
    if (r.value("is_manager", false)) {
      return Json{{"ok", true}, {"name", string_member(r, "name")}, {"nif", to_upper_ascii(string_member(r, "nif"))}};
    }
  }
  return refusal("not_configured");
}

// ---- active issuer -------------------------------------------------------------------------

Json issuer_option(const std::string& nif, const std::string& name) {
  return Json{{"nif", nif}, {"name", name}, {"label", name.empty() ? nif : name + " (" + nif + ")"}};
}

Json get_issuer_options(const PartyContext& ctx) {
  const auto& provider = ctx.active_issuer;
  const std::string active = provider->get_active_nif();
  Json options = Json::array();
  for (const auto& r : provider->list_issuers())
    options.push_back(issuer_option(string_member(r, "nif"), string_member(r, "name")));
  if (options.empty()) {
    // Data made before any issuer was registered: offer the issuers of the records.
    guarded_step("legacy issuer fallback failed", [&] {
      for (const auto& [nif, name] : ctx.invoices->get_issuers_with_invoices())
        options.push_back(issuer_option(nif, name));
    });
  }
  return Json{{"ok", true}, {"multi_emitter", true}, {"active_nif", active}, {"issuers", options}};
}

Json set_active_issuer(const PartyContext& ctx, const Json& nif) {
  if (!nif.is_null() && !nif.is_string()) throw InvalidValueError("nif must be text, not " + nif.dump());
  const std::string given = nif.is_string() ? nif.get<std::string>() : std::string();
  if (!ctx.active_issuer->set_active(strip(given))) return refusal("unknown_nif");
  guarded_step("issuer:changed emit failed",
               [&] { ctx.bridge.emitter()->emit(events::kIssuerChanged, events::issuer_changed(given)); });
  return Json{{"ok", true}, {"nif", given}};
}

// ---- series and numbers ----------------------------------------------------------------------

Json get_next_invoice_number(const PartyContext& ctx, const Json& type_arg, const Json& year_arg,
                             const Json& series_arg) {
  std::string type = page_text(type_arg);
  type = to_upper_ascii(type.empty() ? "F1" : type);
  std::optional<int> year;
  if (truth_value(year_arg)) year = static_cast<int>(page_int(year_arg));
  auto [series, number] = ctx.numbering->get_next_invoice_number(year, type, page_text(series_arg));
  return Json{{"ok", true}, {"series", series}, {"number", number}};
}

Json get_invoice_series(const PartyContext& ctx) {
  Json list = Json::array();
  for (const auto& s : ctx.numbering->get_invoice_series(active_nif_or_empty(ctx))) list.push_back(s);
  return Json{{"ok", true}, {"series", list}, {"default", "F1-" + std::to_string(current_year())}};
}

Json register_invoice_series(const PartyContext& ctx, const Json& name_arg) {
  const std::string name = page_text(name_arg);
  if (name.empty()) return refusal("empty");
  return Json{{"ok", ctx.records->register_invoice_series(name, active_nif_or_empty(ctx))}, {"series", name}};
}

// ---- customers, products, bank accounts -------------------------------------------------------

Json save_customer(const PartyContext& ctx, const Json& raw) {
  const Json payload = page_payload(raw);
  const std::string name = payload_text(payload, "name");
  if (name.empty()) return refusal("name_required");
  if (auto refused = name_refusal(name)) return *refused;
  std::string nif = payload_text(payload, "nif");
  if (!nif.empty() && !validate_nif(nif)) return refusal("invalid_nif");
  // One stored form of a NIF, as for issuers.
  nif = normalize_nif(nif);
  const std::int64_t id = ctx.records->save_customer({.nif = nif,
                                                      .name = name,
                                                      .address = payload_text(payload, "address"),
                                                      .email = payload_text(payload, "email"),
                                                      .phone = payload_text(payload, "phone"),
                                                      .notes = payload_text(payload, "notes")});
  return Json{{"ok", true}, {"id", id}};
}

std::int64_t stock_figure(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end()) return 0;
  auto v = it->is_boolean() ? std::nullopt : page_decimal(*it);
  if (!v || std::isnan(*v)) return 0;
  return page_int(Json(*v));
}

Json save_product(const PartyContext& ctx, const Json& raw) {
  const Json payload = page_payload(raw);
  ProductData p;
  p.code = payload_text(payload, "code");
  if (p.code.empty()) return refusal("code_required");
  p.name = payload_text(payload, "name");
  if (p.name.empty()) return refusal("name_required");
  auto price = payload.find("price");
  p.price = price == payload.end() ? std::optional<double>(0.0) : page_decimal(*price);
  if (!p.price || std::isnan(*p.price)) return refusal("price_invalid");
  // A price no invoice record could carry (over 12 whole digits) is no price.
  if (!record_amount_fits(*p.price)) return refusal("amount_out_of_range");
  auto vat = payload.find("vat_rate");
  p.vat_rate = vat == payload.end() ? 21.0 : page_decimal(*vat).value_or(21.0);
  p.notes = payload_text(payload, "notes");
  // A key the payload leaves out keeps the stored stock figure: a plain edit of a product
  // must not zero its stock or stop its tracking behind the movement ledger's back.
  const auto stored = ctx.products->get_product(p.code);
  auto kept = [&](const char* key) { return stored ? (*stored)[key].get<std::int64_t>() : std::int64_t{0}; };
  auto enabled = payload.find("stock_enabled");
  p.stock_enabled = enabled == payload.end() ? kept("stock_enabled") : truth_value(*enabled) ? 1 : 0;
  for (auto [key, field] :
       {std::pair{"stock_quantity", &p.stock_quantity}, std::pair{"low_stock_threshold", &p.low_stock_threshold}}) {
    *field = payload.contains(key) ? stock_figure(payload, key) : kept(key);
  }
  return Json{{"ok", true}, {"id", ctx.records->save_product(p)}};
}

Json save_bank_account(const PartyContext& ctx, const Json& raw) {
  const Json payload = page_payload(raw);
  const std::string iban = payload_text(payload, "iban");
  if (iban.empty()) return refusal("iban_required");
  const std::int64_t id = ctx.records->save_bank_account({.label = payload_text(payload, "label"),
                                                          .bank_name = payload_text(payload, "bank_name"),
                                                          .iban = iban,
                                                          .swift = payload_text(payload, "swift"),
                                                          .issuer_nif = payload_text(payload, "issuer_nif"),
                                                          .issuer_name = payload_text(payload, "issuer_name")});
  return Json{{"ok", true}, {"id", id}};
}

}  // namespace

void register_party_methods(MethodRegistry& r, const PartyContext& ctx) {
  const Json rows_neutral = {{"rows", Json::array()}};

  // Issuer profile and fiscal settings.
  r.add("should_prompt_issuer_registration", {}, {{"prompt", false}}, [](const Args&) {
    return Json{{"ok", true}, {"prompt", false}, {"reason", "not_required"}};
  });
  r.add("get_active_irpf_rate", {}, {{"irpf_rate", 0.0}}, [ctx](const Args&) {
    return Json{{"ok", true}, {"irpf_rate", ctx.active_issuer->get_irpf_rate()}};
  });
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
    return to_jsonable(Json{{"ok", true}, {"rows", rows_of(ctx.issuers->get_all_issuers())}});
  });
  r.add("get_issuers_from_invoices", {}, rows_neutral, [ctx](const Args&) { return get_issuers_from_invoices(ctx); });
  r.add("save_issuer", {loose("payload")}, Json::object(), [ctx](const Args& a) { return save_issuer(ctx, a[0]); });
  r.add("delete_issuer", {loose("nif")}, Json::object(), [ctx](const Args& a) { return delete_issuer(ctx, a[0]); });
  r.add("get_manager_for_tercero", {}, Json::object(), [ctx](const Args&) { return get_manager_for_tercero(ctx); });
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
    return to_jsonable(Json{{"ok", true}, {"rows", rows_of(ctx.customers->get_all_customers())}});
  });
  r.add("save_customer", {loose("payload")}, Json::object(), [ctx](const Args& a) { return save_customer(ctx, a[0]); });
  r.add("delete_customer", {loose("nif")}, Json::object(), [ctx](const Args& a) {
    const std::string nif = page_text(a[0]);
    if (nif.empty()) return refusal("nif_required");
    return ctx.records->delete_customer(nif) ? Json{{"ok", true}} : refusal("not_found");
  });
  r.add("get_all_products", {}, rows_neutral, [ctx](const Args&) {
    return to_jsonable(Json{{"ok", true}, {"rows", rows_of(ctx.products->get_all_products())}});
  });
  r.add("save_product", {loose("payload")}, Json::object(), [ctx](const Args& a) { return save_product(ctx, a[0]); });
  r.add("delete_product", {loose("code")}, Json::object(), [ctx](const Args& a) {
    const std::string code = page_text(a[0]);
    if (code.empty()) return refusal("code_required");
    return ctx.records->delete_product(code) ? Json{{"ok", true}} : refusal("not_found");
  });
  r.add("get_all_bank_accounts", {}, rows_neutral, [ctx](const Args&) {
    return to_jsonable(Json{{"ok", true}, {"rows", rows_of(ctx.bank_accounts->get_all_bank_accounts())}});
  });
  r.add("save_bank_account", {loose("payload")}, Json::object(),
        [ctx](const Args& a) { return save_bank_account(ctx, a[0]); });
  r.add("delete_bank_account", {loose("account_id")}, Json::object(), [ctx](const Args& a) {
    const auto id = page_id(a[0]);
    if (!id) return refusal("invalid_id");
    return ctx.records->delete_bank_account(*id) ? Json{{"ok", true}} : refusal("not_found");
  });
}

}  // namespace nubelia::api
