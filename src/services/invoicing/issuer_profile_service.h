#pragma once
// The issuer profile ("issuer_profile") and the fiscal settings ("fiscal_settings"), each
// one JSON record in the process-wide settings store. Every read-change-write runs as one
// step of the settings store, so overlapping saves never undo each other.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "models/parties.h"

namespace nubelia {

class SecureConfig;
class StorageService;

class IssuerProfileService {
 public:
  static constexpr const char* PROFILE_KEY = "issuer_profile";
  static constexpr const char* FISCAL_KEY = "fiscal_settings";
  // Income-tax estimate rate of each regime, in per cent.
  static const std::map<std::string, double>& DEFAULT_REGIME_RATES();

  // Without arguments: the process-wide settings store and the application database,
  // both looked up at each use.
  explicit IssuerProfileService(std::shared_ptr<SecureConfig> secure_config = nullptr,
                                std::shared_ptr<StorageService> storage_service = nullptr);

  bool has_profile() const;
  std::optional<nlohmann::ordered_json> get_profile() const;
  // (success, message) with the messages the page matches on. The stored NIF cannot be
  // replaced by another once invoices were issued under it.
  std::pair<bool, std::string> save_profile(const nlohmann::ordered_json& data);
  bool update_editable_fields(const nlohmann::ordered_json& data);
  std::pair<bool, std::string> change_nif(const std::string& new_nif);
  std::optional<Issuer> get_profile_as_issuer() const;
  // The issuer block of the newest stored invoice; nullopt when none (or on any failure).
  std::optional<nlohmann::ordered_json> get_last_invoice_issuer() const;

  nlohmann::ordered_json get_fiscal_settings() const;
  // Merges what `data` carries into the stored settings. InvalidValueError (nothing
  // written) when a rate that must be a number is not one.
  bool save_fiscal_settings(const nlohmann::ordered_json& data);
  double get_irpf_rate() const;
  double get_income_tax_rate() const;

  // "J" for a legal-entity first letter (ABCDEFGHJNPQRSUVW, any case), else "F".
  static std::string _detect_person_type(const std::string& nif);

 private:
  // Thrown inside a settings update to leave the stored record as it was.
  struct Refused {
    std::string message;
  };
  std::shared_ptr<SecureConfig> config() const;
  std::shared_ptr<StorageService> storage() const;
  void refuse_locked_nif_change(const nlohmann::ordered_json& stored, const std::string& new_nif) const;

  std::shared_ptr<SecureConfig> secure_config_;
  std::shared_ptr<StorageService> storage_service_;
};

std::shared_ptr<IssuerProfileService> get_issuer_profile_service();

}  // namespace nubelia
