#pragma once
// The roster of issuers (the parties the system invoices for) over the issuers table, the
// active issuer (settings key "active_issuer_nif") and the one Manager.
//
// It validates what it registers whatever the caller checked, stores NIFs in
// normalize_nif form, makes the first issuer active, never changes a registered NIF, and
// refuses to delete an issuer with invoice records or the active one. Only this class
// writes "active_issuer_nif"; everything else asks the current-issuer provider.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/storage/issuer_store.h"
#include "services/storage/storage_service.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

class SecureConfig;

// Why the roster refused a change.
enum class IssuerRepositoryError {
  nif_required,
  invalid_nif,
  name_required,
  address_required,
  not_found,
  has_invoices,   // its chain must stay named
  active_issuer,  // the active pointer must never name nothing
  not_written,    // the store failed
};

// A refusal carries its code and the text the page shows (for delete, a translation key).
using RepositoryResult = Outcome<void, IssuerRepositoryError>;

class IssuerRepository {
 public:
  static constexpr const char* kActiveKey = "active_issuer_nif";

  // `issuers` is the roster's store, which the caller names: std::invalid_argument without
  // one. `secure_config` holds the active issuer; without it nothing reads or sets one.
  explicit IssuerRepository(std::shared_ptr<const IssuerStore> issuers,
                            std::shared_ptr<SecureConfig> secure_config = nullptr);

  std::vector<StoredIssuer> list_issuers() const;  // oldest first
  std::int64_t issuer_count() const;               // store failures are thrown
  std::optional<StoredIssuer> get(const std::string& nif) const;
  std::int64_t count_invoices(const std::string& nif) const;

  // `data` may hold nif, name, address, email, phone, postal_code, town, province, notes,
  // activity_type, irpf_rate, default_clave_regimen, is_manager; other keys are ignored.
  RepositoryResult add(const Json& data);
  // Matches `nif` exactly; a nif key in `data` is ignored.
  RepositoryResult update(const std::string& nif, const Json& data);
  // ("delete" in the page's words.) Refusal texts: "issuers_delete_has_invoices",
  // "issuers_delete_active_blocked", "Issuer not found".
  RepositoryResult delete_issuer(const std::string& nif);

  std::string get_active_nif() const;  // "" when no issuer is active
  std::optional<StoredIssuer> get_active() const;
  // False for a NIF without a row (exact match) or when the settings file was not written.
  bool set_active(const std::string& nif);

  bool set_manager(const std::string& nif);
  std::optional<StoredIssuer> get_manager() const;
  // The Manager's NIF, electing one when there is none: the certificate's issuer, else the
  // active one. nullopt when nobody could be elected.
  std::optional<std::string> default_elect_manager_if_none(const std::string& certificate_nif = {});

  // A two-digit regime key "01".."20"; "01" for anything else (a label after the code is
  // dropped: "07 - Criterio de caja" gives "07").
  static std::string normalise_clave_regimen(const Json& raw);

  // The store in use.
  std::shared_ptr<const IssuerStore> issuers() const;

 private:
  std::shared_ptr<SecureConfig> config() const;

  std::shared_ptr<const IssuerStore> issuers_;
  std::shared_ptr<SecureConfig> secure_config_;
  // Keeps each guard with the write it protects (first issuer made active, the delete
  // guards, the existence checks of set_active and set_manager).
  std::recursive_mutex write_lock_;
};

}  // namespace nubelia
