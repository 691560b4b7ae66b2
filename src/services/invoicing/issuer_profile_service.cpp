/*
 * Validates and keeps an issuer's profile and fiscal settings as two JSON records in the settings
 * store. Changes run in a callback given to SecureConfig::update; a Refused thrown there abandons
 * the change and becomes the return value of the method that started it. Saving the profile marks
 * its NIF as locked, after which save_profile and change_nif both depend on
 * refuse_locked_nif_change, which looks for invoices in the issuer store. Fiscal settings are laid
 * over defaults when read, so their four keys exist before a first save. The invoice store serves
 * the lookup of the newest invoice's issuer.
 */
#include "services/invoicing/issuer_profile_service.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "config/secure_config.h"
#include "services/invoicing/issuer_repository.h"
#include "services/invoicing/record_rules.h"
#include "services/storage/storage_service.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/numbers.h"
#include "utils/text.h"
#include "utils/validators.h"

namespace nubelia {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("services.issuer_profile_service"); }

// A form text: a missing or false value (null, false, 0, "", [], {}) is the empty text; any
// other value that is not text is refused.
std::string form_text(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !truth_value(*it)) return {};
  if (!it->is_string()) throw InvalidValueError(std::string("Expected text for ") + key);
  return strip(it->get<std::string>());
}

// A number as such, or a text that reads as a decimal number; nullopt for anything else.
std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_number(v.get<std::string>(), false);
  return std::nullopt;
}

// For rates that have no fallback: the exception leaves the caller's update callback before the
// new record is assigned.
double required_number(const Json& v, const char* what) {
  if (auto n = number_of(v)) return *n;
  throw InvalidValueError(std::string(what) + " is not a number: " + v.dump());
}

std::string now_text() { return to_iso(DateTime::local_now().local); }

constexpr const char* kContactFields[] = {"email", "phone", "postal_code", "town", "province"};

}  // namespace

const std::map<std::string, double>& IssuerProfileService::default_regime_rates() {
  // Built on the first call and deliberately not destroyed, so the returned reference stays valid
  // even while other statics are torn down at exit.
  static const auto* rates = new std::map<std::string, double>{{"autonomo", 20.0}, {"sl", 25.0}};
  return *rates;
}

IssuerProfileService::IssuerProfileService(std::shared_ptr<SecureConfig> secure_config,
                                           std::shared_ptr<const IssuerStore> issuers,
                                           std::shared_ptr<const InvoiceStore> invoices)
    : secure_config_(std::move(secure_config)), issuers_(std::move(issuers)), invoices_(std::move(invoices)) {
  // Another file than the caller's would let a NIF with invoices change.
  if (!issuers_ || !invoices_) throw std::invalid_argument("the issuer profile needs the issuer and invoice stores");
}

// The constructor accepts a null settings store, so the check sits here and fails at first use.
// get_last_invoice_issuer does not come through here and works without one.
std::shared_ptr<SecureConfig> IssuerProfileService::config() const {
  if (!secure_config_) throw std::runtime_error("the settings store is not available");
  return secure_config_;
}

std::shared_ptr<const IssuerStore> IssuerProfileService::issuers() const { return issuers_; }

std::shared_ptr<const InvoiceStore> IssuerProfileService::invoices() const { return invoices_; }

// Judges by the first character alone, after trimming and upper-casing: " b..." gives "J", while a
// leading digit, X, Y or Z gives "F". Empty text also gives "F"; the NIF's validity is not checked
// here.
std::string IssuerProfileService::detect_person_type(const std::string& nif) {
  const std::string n = to_upper_ascii(strip(nif));
  return !n.empty() && std::string_view("ABCDEFGHJNPQRSUVW").find(n[0]) != std::string_view::npos ? "J" : "F";
}

// A stored record without a NIF, or with an empty one, does not count as a profile, although
// get_profile still returns it.
bool IssuerProfileService::has_profile() const {
  auto p = get_profile();
  if (!p || !p->is_object()) return false;
  auto nif = p->find("nif");
  return nif != p->end() && truth_value(*nif);
}

std::optional<Json> IssuerProfileService::get_profile() const { return profile_in(*config()); }

std::optional<Json> IssuerProfileService::profile_in(const SecureConfig& config) {
  Json p = config.get(kProfileKey);
  if (p.is_null()) return std::nullopt;
  return p;
}

Outcome<void, IssuerProfileError> IssuerProfileService::save_profile(const Json& raw) {
  const Json data = raw.is_object() ? raw : Json::object();
  // Null and other false values such as [] or "" pass as an empty record and end in nif_required
  // below; a true value that is not an object, such as [1], throws instead of returning a code.
  if (!raw.is_null() && !raw.is_object() && truth_value(raw)) throw InvalidValueError("The profile must be a record");
  const std::string typed_nif = form_text(data, "nif");
  if (typed_nif.empty()) return {IssuerProfileError::nif_required, "NIF is required"};
  if (!validate_nif(typed_nif)) return {IssuerProfileError::invalid_nif, "Invalid NIF checksum: " + typed_nif};
  const std::string name = form_text(data, "name");
  if (name.empty()) return {IssuerProfileError::name_required, "Name is required"};
  if (const Outcome<void, RecordRule> fits = check_party_name("name", name); !fits) {
    // A code other than name_too_long is reported as a control character, so a further rule added
    // to check_party_name would need its own mapping here.
    return {fits.code() == RecordRule::name_too_long ? IssuerProfileError::name_too_long
                                                     : IssuerProfileError::name_control_character,
            fits.message()};
  }
  const std::string address = form_text(data, "address");
  if (address.empty()) return {IssuerProfileError::address_required, "Address is required"};
  // The normalised form is what gets stored and what the lock check compares, so the same NIF
  // typed in another accepted form is not taken for a change.
  const std::string nif = normalize_nif(typed_nif);

  // Built from nothing rather than from the stored record. Saving therefore replaces the whole
  // record: contact fields left out become empty, and entries written elsewhere, such as
  // previous_nif, are gone afterwards.
  Json profile = {{"name", name}, {"nif", nif}, {"address", address}};
  for (const char* key : kContactFields) profile[key] = form_text(data, key);
  auto given_type = data.find("person_type");
  // A given person_type wins over the one derived from the NIF and is stored as it came.
  profile["person_type"] =
      given_type != data.end() && truth_value(*given_type) ? *given_type : Json(detect_person_type(nif));
  profile["default_clave_regimen"] = IssuerRepository::normalise_clave_regimen(
      data.contains("default_clave_regimen") && truth_value(data["default_clave_regimen"])
          ? data["default_clave_regimen"]
          : Json());
  profile["registered_at"] = now_text();
  profile["nif_locked"] = true;

  try {
    const bool written = config()->update(kProfileKey, [&](Json& value) {
      // Has to come before the assignment, while `value` still holds the stored record and its old
      // NIF. Running inside the update keeps the check and the write on the same record.
      refuse_locked_nif_change(value, nif);
      value = profile;
    });
    if (!written) return {IssuerProfileError::not_written, "Failed to save profile"};
  } catch (const Refused& r) {
    return {r.code, r.message};
  }
  logger()->info("Issuer profile registered: {}", nif);
  return {};
}

// A locked profile NIF under which invoices were issued cannot be replaced: the invoices
// and their chain stay with the old NIF, and a new NIF would start a second chain.
void IssuerProfileService::refuse_locked_nif_change(const Json& stored, const std::string& new_nif) const {
  // No record yet, or one without the lock flag, may take a new NIF without a look at the
  // invoices.
  if (!stored.is_object() || !truth_value(stored.value("nif_locked", Json()))) return;
  const Json old = stored.value("nif", Json());
  // Saving again under the same NIF passes, so the other fields stay editable after invoices
  // exist. The comparison is exact, hence callers pass a normalised NIF. The invoice count is
  // queried only for a real replacement.
  if (!old.is_string() || old.get<std::string>().empty() || old.get<std::string>() == new_nif) return;
  if (issuers()->count_invoices_by_issuer(old.get<std::string>()) > 0) {
    throw Refused{IssuerProfileError::nif_locked,
                  "NIF cannot be changed: invoices have been issued under " + old.get<std::string>()};
  }
}

// Changes just the entries `data` names: a missing key keeps its stored value, while null clears
// it, so {"phone": null} empties the phone and leaves the email. A NIF or person_type in `data` is
// ignored; the NIF has its own path in change_nif.
bool IssuerProfileService::update_editable_fields(const Json& data) {
  const Json fields = data.is_object() ? data : Json::object();
  try {
    return config()->update(kProfileKey, [&](Json& value) {
      // There must be a profile to edit. The caller gets false, the same answer as for a failed
      // write.
      if (!value.is_object() || value.empty()) throw Refused{};
      for (const char* key : {"name", "address", "email", "phone", "postal_code", "town", "province"}) {
        auto it = fields.find(key);
        if (it == fields.end()) continue;
        // Not a Refused, so it passes the catch below and reaches the caller. Fields already
        // changed in this loop are abandoned with the update.
        if (!it->is_null() && !it->is_string()) throw InvalidValueError(std::string("Expected text for ") + key);
        value[key] = it->is_null() ? std::string() : strip(it->get<std::string>());
      }
      if (auto it = fields.find("default_clave_regimen"); it != fields.end()) {
        // A null or otherwise false code becomes "01" rather than keeping the stored one.
        value["default_clave_regimen"] = IssuerRepository::normalise_clave_regimen(truth_value(*it) ? *it : Json());
      }
    });
  } catch (const Refused&) {
    return false;
  }
}

Outcome<void, IssuerProfileError> IssuerProfileService::change_nif(const std::string& new_nif) {
  const std::string nif = normalize_nif(new_nif);
  if (nif.empty()) return {IssuerProfileError::nif_required, "NIF is required"};
  if (!validate_nif(nif)) return {IssuerProfileError::invalid_nif, "Invalid NIF checksum: " + nif};
  // Declared outside the callback so that the log line after the update can still name the NIF
  // that was replaced.
  std::string old_nif;
  try {
    const bool written = config()->update(kProfileKey, [&](Json& value) {
      if (!value.is_object() || value.empty()) throw Refused{IssuerProfileError::no_profile, "No profile exists"};
      refuse_locked_nif_change(value, nif);
      const Json old = value.value("nif", Json(""));
      // A stored NIF that is not text is kept in its JSON form, so previous_nif and the log still
      // show what was there.
      old_nif = old.is_string() ? old.get<std::string>() : old.dump();
      value["nif"] = nif;
      // Derived again because the old type belonged to the old NIF; this also replaces a type that
      // was given by hand in save_profile.
      value["person_type"] = detect_person_type(nif);
      value["nif_changed_at"] = now_text();
      value["previous_nif"] = old_nif;
    });
    if (!written) return {IssuerProfileError::not_written, "Failed to save profile"};
  } catch (const Refused& r) {
    return {r.code, r.message};
  }
  logger()->info("Issuer NIF changed: {} \u2192 {}", old_nif, nif);
  return {};
}

std::optional<Issuer> IssuerProfileService::get_profile_as_issuer() const {
  auto p = get_profile();
  if (!p || !p->is_object() || p->empty()) return std::nullopt;
  Json d = *p;
  // Dropped so that a manager flag lying in the profile record does not reach the issuer built
  // from it.
  d.erase("is_manager");
  return Issuer::from_dict(d);
}

std::optional<Json> IssuerProfileService::get_last_invoice_issuer() const {
  try {
    auto newest = invoices()->get_all_invoices(1);
    if (newest.empty()) return std::nullopt;
    const WrittenValue issuer = newest.front().as_written().issuer().record;
    Json record = issuer.shown_whole();
    if (record.is_null()) return std::nullopt;
    return record;
  } catch (const std::exception& e) {
    // A read failure is treated like an empty store: the caller gets nullopt, and the reason goes
    // to the debug log.
    logger()->debug("Could not fetch last invoice issuer: {}", e.what());
    return std::nullopt;
  }
}

// ---- fiscal settings ----------------------------------------------------------------------

namespace {

// Stored entries overwrite the defaults one by one, a stored null included. {"irpf_rate": 7} gives
// 7 with "business", "autonomo" and 20 around it. Callers index the result as a const Json, which
// requires the key to exist, so a setting read that way needs a default here.
Json fiscal_with_defaults(const Json& stored) {
  Json out = {{"activity_type", "business"},
              {"irpf_rate", 15.0},
              {"tax_regime", "autonomo"},
              {"income_tax_rate", IssuerProfileService::default_regime_rates().at("autonomo")}};
  if (stored.is_object())
    for (auto it = stored.begin(); it != stored.end(); ++it) out[it.key()] = it.value();
  return out;
}

bool non_empty_text(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

}  // namespace

Json IssuerProfileService::get_fiscal_settings() const { return fiscal_with_defaults(config()->get(kFiscalKey)); }

bool IssuerProfileService::save_fiscal_settings(const Json& raw) {
  const Json data = raw.is_object() ? raw : Json::object();
  const auto& rates = default_regime_rates();
  return config()->update(kFiscalKey, [&](Json& value) {
    const Json current = fiscal_with_defaults(value);
    std::string regime = "autonomo";
    if (auto it = data.find("tax_regime"); it != data.end() && truth_value(*it)) {
      // A regime that is not text is turned into its JSON form, which the lookup in `rates` then
      // rejects in favour of "autonomo".
      regime = it->is_string() ? it->get<std::string>() : it->dump();
    } else if (non_empty_text(current["tax_regime"])) {
      regime = current["tax_regime"].get<std::string>();
    }
    if (!rates.count(regime)) regime = "autonomo";

    double income;
    auto given = data.find("income_tax_rate");
    if (given == data.end() || given->is_null() || (given->is_string() && given->get<std::string>().empty())) {
      // Without a given rate, the stored one survives as long as the regime stays; a new regime
      // brings its own. From "autonomo" at 18, saving "autonomo" keeps 18 and saving "sl" gives
      // 25. A stored regime missing from `rates` differs from the resolved one, so its rate is
      // replaced too.
      income = current["tax_regime"] == regime ? required_number(current["income_tax_rate"], "income_tax_rate")
                                               : rates.at(regime);
    } else {
      // An unreadable rate falls back to the regime's, unlike irpf_rate below, which throws.
      income = number_of(*given).value_or(rates.at(regime));
    }
    // NaN is caught first because clamp would let it through, comparisons with NaN being false. A
    // rate of 60 becomes 50, and -5 becomes 0.
    income = std::isnan(income) ? 0.0 : std::clamp(income, 0.0, 50.0);

    const Json activity = data.contains("activity_type") ? data["activity_type"] : current["activity_type"];
    // A given null is not a request to keep the stored rate: it throws, and nothing is written.
    // Leaving the key out keeps it.
    const double irpf =
        required_number(data.contains("irpf_rate") ? data["irpf_rate"] : current["irpf_rate"], "irpf_rate");
    value = {{"activity_type", activity}, {"irpf_rate", irpf}, {"tax_regime", regime}, {"income_tax_rate", income}};
  });
}

double IssuerProfileService::get_irpf_rate() const {
  const Json s = get_fiscal_settings();
  // The stored rate counts for the "professional" activity alone; with another one it is not even
  // read, so an unreadable rate does no harm there.
  if (s["activity_type"] != "professional") return 0.0;
  return required_number(s["irpf_rate"], "irpf_rate");
}

double IssuerProfileService::get_income_tax_rate() const {
  // An unreadable stored rate yields 20.0 here, where get_irpf_rate would throw.
  return number_of(get_fiscal_settings()["income_tax_rate"]).value_or(20.0);
}

}  // namespace nubelia
