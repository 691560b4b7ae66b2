// The issuer a flow uses when the page names none.
#include "services/invoicing/default_issuer.h"

#include "models/value_readers.h"
#include "services/invoicing/issuer_profile_service.h"
#include "services/storage/issuer_store.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace nubelia {
namespace {

// A member of a record; null and empty values count as missing.
const Json* given_value(const Json& record, const char* key) {
  // The pointer returned points into `record`, so it is valid only while that record lives
  // unchanged.
  auto it = record.find(key);
  return it == record.end() || !model_values::truthy(*it) ? nullptr : &*it;
}

}  // namespace

std::optional<Json> resolve_default_issuer(const SecureConfig& config, const IssuerStore& issuers) {
  try {
    const auto profile = IssuerProfileService::profile_in(config);
    if (profile && profile->is_object() && !profile->empty()) {
      const Json* nif = given_value(*profile, "nif");
      // A profile without a NIF does not end the search: the stored issuers are tried next.
      if (nif) return *profile;
    }
    const Json active_value = config.get("active_issuer_nif", "");
    // A null setting is read as no active issuer, because get<std::string>() throws on null and
    // the catch below would then give nullopt instead of the first stored row.
    const std::string active = active_value.is_null() ? std::string() : active_value.get<std::string>();
    const auto rows = issuers.get_all_issuers();
    if (!active.empty()) {
      // Both sides are upper-cased, so an active "b12345674" finds the row "B12345674"; blanks and
      // hyphens still count as differences.
      const std::string wanted = to_upper_ascii(active);
      for (const auto& row : rows)
        if (to_upper_ascii(row.nif) == wanted) return row.to_dict();
    }
    if (rows.empty()) return std::nullopt;
    // Reached with no active NIF, and also when the active NIF matches no row: the first row the
    // store lists then stands in.
    return rows.front().to_dict();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Issuer> resolve_default_issuer_object(const SecureConfig& config, const IssuerStore& issuers) {
  const auto record = resolve_default_issuer(config, issuers);
  if (!record || record->empty()) return std::nullopt;
  try {
    Issuer issuer;
    issuer.name = model_values::text(*record, "name");
    issuer.nif = model_values::text(*record, "nif");
    issuer.address = model_values::text(*record, "address");
    // A missing email or phone falls back to an empty string, while postal code, town and province
    // fall back to nullopt, so the issuer keeps them as not given.
    issuer.email = model_values::nullable_text(*record, "email", std::string());
    issuer.phone = model_values::nullable_text(*record, "phone", std::string());
    issuer.postal_code = model_values::nullable_text(*record, "postal_code", std::nullopt);
    issuer.town = model_values::nullable_text(*record, "town", std::nullopt);
    issuer.province = model_values::nullable_text(*record, "province", std::nullopt);
    return issuer;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace nubelia
