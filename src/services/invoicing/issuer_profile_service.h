#pragma once
// The issuer profile ("issuer_profile") and the fiscal settings ("fiscal_settings"), each
// one JSON record in the settings store it is given. Every read-change-write runs as one
// step of the settings store, so overlapping saves never undo each other.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "models/parties.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

class SecureConfig;
class InvoiceStore;
class IssuerStore;

// Why a profile save or NIF change was refused.
enum class IssuerProfileError {
  nif_required,
  invalid_nif,
  name_required,
  name_too_long,           // over the 120 characters a record's NombreRazonEmisor holds
  name_control_character,  // a line break or another control character
  address_required,
  nif_locked,  // invoices were issued under the stored NIF
  no_profile,
  not_written,  // the settings file could not be written
};

class IssuerProfileService {
 public:
  static constexpr const char* kProfileKey = "issuer_profile";
  static constexpr const char* kFiscalKey = "fiscal_settings";
  // Income-tax estimate rate of each regime, in per cent.
  static const std::map<std::string, double>& default_regime_rates();

  // `secure_config` holds the profile and the fiscal settings (without it they cannot be
  // read). The stores, which the caller names, tell whether invoices were issued under the
  // profile's NIF: std::invalid_argument without them.
  IssuerProfileService(std::shared_ptr<SecureConfig> secure_config, std::shared_ptr<const IssuerStore> issuers,
                       std::shared_ptr<const InvoiceStore> invoices);

  bool has_profile() const;
  std::optional<Json> get_profile() const;
  // The profile kept in `config`; nullopt when none is.
  static std::optional<Json> profile_in(const SecureConfig& config);
  // A refusal carries its code and the text the page shows. The stored NIF cannot be
  // replaced by another once invoices were issued under it.
  Outcome<void, IssuerProfileError> save_profile(const Json& data);
  bool update_editable_fields(const Json& data);
  Outcome<void, IssuerProfileError> change_nif(const std::string& new_nif);
  std::optional<Issuer> get_profile_as_issuer() const;
  // The issuer block of the newest stored invoice; nullopt when none (or on any failure).
  std::optional<Json> get_last_invoice_issuer() const;

  Json get_fiscal_settings() const;
  // Merges what `data` carries into the stored settings. InvalidValueError (nothing
  // written) when a rate that must be a number is not one.
  bool save_fiscal_settings(const Json& data);
  double get_irpf_rate() const;
  double get_income_tax_rate() const;

  // "J" for a legal-entity first letter (ABCDEFGHJNPQRSUVW, any case), else "F".
  static std::string detect_person_type(const std::string& nif);

 private:
  // Thrown inside a settings update to leave the stored record as it was.
  struct Refused {
    IssuerProfileError code = IssuerProfileError::no_profile;
    std::string message;
  };
  std::shared_ptr<SecureConfig> config() const;
  std::shared_ptr<const IssuerStore> issuers() const;
  std::shared_ptr<const InvoiceStore> invoices() const;
  void refuse_locked_nif_change(const Json& stored, const std::string& new_nif) const;

  std::shared_ptr<SecureConfig> secure_config_;
  std::shared_ptr<const IssuerStore> issuers_;
  std::shared_ptr<const InvoiceStore> invoices_;
};

}  // namespace nubelia
