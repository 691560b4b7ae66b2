/*
 * Manages the roster of issuers: rows live in the issuer store, while the NIF of the active issuer
 * lives in the settings store. Input records pass through issuer_data, which merges them with a
 * base row and applies the same rules to adds and updates. Changes hold write_lock_ across their
 * checks and writes, and add, update and the manager election call other locking methods while
 * holding it, so it must be a recursive mutex. A row has to be saved before it can become active
 * or manager, because both setters refuse a NIF the store does not know.
 */
#include "services/invoicing/issuer_repository.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "config/secure_config.h"
#include "models/value_readers.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/numbers.h"
#include "utils/text.h"
#include "utils/validators.h"

namespace nubelia {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("services.issuer_repository"); }

// A text entry of an input record: absent or null is empty; numbers keep their text form.
using model_values::stored_text;

std::string trimmed(const Json& data, const char* key) { return strip(stored_text(data, key)); }

// A number, or a text that reads as one with a decimal point (blanks around allowed);
// 15.0 for anything else, the empty text, letters and a decimal comma included.
double irpf_rate_of(const Json& data) {
  constexpr double kDefault = 15.0;
  auto it = data.find("irpf_rate");
  // Booleans are turned away by name, so true does not end up as a rate of 1.
  if (it == data.end() || it->is_null() || it->is_boolean()) return kDefault;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return kDefault;
  const auto v = parse_number(it->get<std::string>(), false);
  // A text that parses to infinity or NaN also gets the default. The range is not limited here.
  return v && std::isfinite(*v) ? *v : kDefault;
}

// A false or missing is_manager means no wish, not a demotion: the callers act on true alone.
bool manager_wish(const Json& data) {
  if (!data.is_object()) return false;
  auto it = data.find("is_manager");
  return it != data.end() && truth_value(*it);
}

// The row to save: each field the input names, read by the rules above; the others from
// `base` (the stored row on an update, the defaults on an add), held to the same rules.
IssuerData issuer_data(const std::string& nif, const Json& data, const IssuerData& base = {}) {
  // Presence decides, not content. A key given as null replaces the stored value: a text becomes
  // empty, the IRPF rate 15.0, the activity "business" and the regime code "01".
  const auto given = [&](const char* key) { return data.is_object() && data.contains(key); };
  // is_manager is not carried over from `base`; the callers set it before saving.
  IssuerData d;
  d.nif = nif;
  const std::pair<std::string IssuerData::*, const char*> texts[] = {{&IssuerData::name, "name"},
                                                                     {&IssuerData::address, "address"},
                                                                     {&IssuerData::email, "email"},
                                                                     {&IssuerData::phone, "phone"},
                                                                     {&IssuerData::postal_code, "postal_code"},
                                                                     {&IssuerData::town, "town"},
                                                                     {&IssuerData::province, "province"},
                                                                     {&IssuerData::notes, "notes"}};
  for (const auto& [field, key] : texts) d.*field = given(key) ? trimmed(data, key) : strip(base.*field);
  const std::string activity = given("activity_type") ? stored_text(data, "activity_type") : base.activity_type;
  // "professional" has to match exactly; other texts, including one stored earlier, become
  // "business".
  d.activity_type = activity == "professional" ? activity : "business";
  d.irpf_rate = given("irpf_rate") ? irpf_rate_of(data) : base.irpf_rate;
  d.default_clave_regimen = IssuerRepository::normalise_clave_regimen(
      given("default_clave_regimen") ? data["default_clave_regimen"] : Json(base.default_clave_regimen));
  return d;
}

}  // namespace

IssuerRepository::IssuerRepository(std::shared_ptr<const IssuerStore> issuers,
                                   std::shared_ptr<SecureConfig> secure_config)
    : issuers_(std::move(issuers)), secure_config_(std::move(secure_config)) {
  // Another file than the caller's would hold a roster nobody else reads.
  if (!issuers_) throw std::invalid_argument("the issuer roster needs its store");
}

std::shared_ptr<const IssuerStore> IssuerRepository::issuers() const { return issuers_; }

std::shared_ptr<SecureConfig> IssuerRepository::config() const {
  if (!secure_config_) throw std::runtime_error("the settings store is not available");
  return secure_config_;
}

// Reduces the input to a two-digit code from "01" to "20", with "01" for what does not fit. The
// number 7, "7" and "007" give "07"; "21" gives "01", and so does the number 7.0, whose text form
// contains a point.
std::string IssuerRepository::normalise_clave_regimen(const Json& raw) {
  if (raw.is_null()) return "01";
  std::string text = strip(raw.is_string() ? raw.get<std::string>() : raw.dump());
  // "07 - Criterio de caja": the code is the first word.
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_space_char(text[i])) {
      text = strip(text.substr(0, i));
      break;
    }
  }
  // Nine digits at most keep the value within int, as atoi has no defined result for a number out
  // of range.
  if (text.empty() || text.size() > 9) return "01";
  for (char c : text)
    if (c < '0' || c > '9') return "01";
  const int value = std::atoi(text.c_str());
  if (value < 1 || value > 20) return "01";
  return (value < 10 ? "0" : "") + std::to_string(value);
}

std::vector<StoredIssuer> IssuerRepository::list_issuers() const { return issuers()->get_all_issuers(); }

std::int64_t IssuerRepository::issuer_count() const { return issuers()->get_issuer_count(); }

std::optional<StoredIssuer> IssuerRepository::get(const std::string& nif) const { return issuers()->get_issuer(nif); }

std::int64_t IssuerRepository::count_invoices(const std::string& nif) const {
  return issuers()->count_invoices_by_issuer(nif);
}

RepositoryResult IssuerRepository::add(const Json& data) {
  const std::string nif = normalize_nif(stored_text(data, "nif"));
  if (nif.empty()) return {IssuerRepositoryError::nif_required, "NIF is required"};
  if (!validate_nif(nif)) return {IssuerRepositoryError::invalid_nif, "Invalid NIF checksum: " + nif};
  IssuerData row = issuer_data(nif, data);
  if (row.name.empty()) return {IssuerRepositoryError::name_required, "Name is required"};
  if (row.address.empty()) return {IssuerRepositoryError::address_required, "Address is required"};
  // The manager flag is left to set_manager below, which works on a row that already exists.
  row.is_manager = false;

  std::lock_guard lock(write_lock_);
  try {
    issuers()->save_issuer(row);
  } catch (const std::exception& e) {
    logger()->error("Failed to save issuer {}: {}", nif, e.what());
    return {IssuerRepositoryError::not_written, e.what()};
  }
  if (manager_wish(data)) set_manager(nif);
  // The first issuer added becomes the active one; later additions leave an existing choice alone.
  if (get_active_nif().empty()) set_active(nif);
  logger()->info("Issuer registered: {} ({})", nif, row.name);
  return {};
}

// `nif` is looked up as given, without normalising, so callers pass it in its stored form. A NIF
// inside `data` is ignored.
RepositoryResult IssuerRepository::update(const std::string& nif, const Json& data) {
  std::lock_guard lock(write_lock_);
  // Read under the lock, so another change through this object cannot slip in between this read
  // and the save and then be overwritten by the older values.
  auto stored = get(nif);
  if (!stored) return {IssuerRepositoryError::not_found, "Issuer not found"};
  // The fields the input names replace the stored ones; the NIF never changes.
  IssuerData row = issuer_data(nif, data, *stored);
  if (row.name.empty()) return {IssuerRepositoryError::name_required, "Name is required"};
  if (row.address.empty()) return {IssuerRepositoryError::address_required, "Address is required"};
  const bool existing = stored->is_manager;
  // Carried over because save_issuer receives the whole row, and issuer_data leaves the flag at
  // its default. An update can thus raise an issuer to manager but not take the role away.
  row.is_manager = existing;
  try {
    issuers()->save_issuer(row);
  } catch (const std::exception& e) {
    logger()->error("Failed to update issuer {}: {}", nif, e.what());
    return {IssuerRepositoryError::not_written, e.what()};
  }
  if (manager_wish(data) && !existing) set_manager(nif);
  return {};
}

RepositoryResult IssuerRepository::delete_issuer(const std::string& nif) {
  std::lock_guard lock(write_lock_);
  // Invoices are checked first, so an active issuer that has some is reported as has_invoices.
  // Holding the lock keeps set_active on this object from choosing the issuer between these checks
  // and the delete.
  if (count_invoices(nif) > 0) return {IssuerRepositoryError::has_invoices, "issuers_delete_has_invoices"};
  if (get_active_nif() == nif) return {IssuerRepositoryError::active_issuer, "issuers_delete_active_blocked"};
  if (!issuers()->delete_issuer(nif)) return {IssuerRepositoryError::not_found, "Issuer not found"};
  logger()->info("Issuer deleted: {}", nif);
  return {};
}

std::string IssuerRepository::get_active_nif() const {
  const Json value = config()->get(kActiveKey, "");
  // A stored value that is not text counts as no active issuer.
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<StoredIssuer> IssuerRepository::get_active() const {
  const std::string nif = get_active_nif();
  if (nif.empty()) return std::nullopt;
  // The settings store holds just the NIF, so the result is also empty when that NIF has no row in
  // the issuer store.
  return get(nif);
}

bool IssuerRepository::set_active(const std::string& nif) {
  std::lock_guard lock(write_lock_);
  if (!get(nif)) {
    logger()->warn("Refusing to set active: unknown NIF {}", nif);
    return false;
  }
  const bool stored = config()->set(kActiveKey, nif);
  if (stored) logger()->info("Active issuer set to: {}", nif);
  return stored;
}

bool IssuerRepository::set_manager(const std::string& nif) {
  std::lock_guard lock(write_lock_);
  if (!get(nif)) {
    logger()->warn("Refusing to set manager: unknown NIF {}", nif);
    return false;
  }
  const bool done = issuers()->set_issuer_manager(nif);
  if (done) logger()->info("Manager issuer set to: {}", nif);
  return done;
}

std::optional<StoredIssuer> IssuerRepository::get_manager() const { return issuers()->get_manager_issuer(); }

// Settles on a manager in a fixed order: the present one, then the certificate's issuer, then the
// active issuer. The lock spans the look and the choice, so two calls on this object cannot both
// find the post vacant.
std::optional<std::string> IssuerRepository::default_elect_manager_if_none(const std::string& certificate_nif) {
  std::lock_guard lock(write_lock_);
  if (auto manager = get_manager()) return manager->nif;
  if (!certificate_nif.empty()) {
    const std::string nif = to_upper_ascii(strip(certificate_nif));
    // A certificate NIF that is not in the roster, or a failed write, falls through to the active
    // issuer instead of ending the search.
    if (get(nif) && set_manager(nif)) return nif;
  }
  const std::string active = get_active_nif();
  // The active NIF is checked against the roster first, which avoids set_manager's warning when it
  // names no row.
  if (!active.empty() && get(active) && set_manager(active)) return active;
  return std::nullopt;
}

}  // namespace nubelia
