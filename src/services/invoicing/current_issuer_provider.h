#pragma once
// Answers, for the whole system, on whose behalf the application invoices right now: the
// issuer list, the active issuer's record and NIF, its IRPF rate and its newest series.
// It keeps nothing but the roster it is given, so a switch of the active issuer made
// through that roster is seen by the very next call.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/invoicing/issuer_repository.h"
#include "services/storage/active_issuer.h"
#include "utils/json.h"

namespace nubelia {

class InvoiceStore;

class CurrentIssuerProvider : public ActiveIssuer {
 public:
  // `invoices` holds the records of the roster's database (the newest series).
  CurrentIssuerProvider(std::shared_ptr<IssuerRepository> roster, std::shared_ptr<const InvoiceStore> invoices);

  std::vector<StoredIssuer> list_issuers();
  // The active issuer's row; nullopt when none is active or its row is gone.
  std::optional<StoredIssuer> get_profile();
  // "" when there is no active issuer.
  std::string get_active_nif();
  std::string active_nif() override { return get_active_nif(); }
  // The active issuer's withholding: 0.0 unless its activity_type is "professional".
  double get_irpf_rate();
  // {series, last_number} of the active issuer's newest record; {} when there is none.
  // Database failures give {} (logged at debug level).
  Json get_last_series_info();
  // Exact NIF; false when no issuer has it or the setting could not be written.
  bool set_active(const std::string& nif);

 private:
  std::shared_ptr<IssuerRepository> repo_;
  std::shared_ptr<const InvoiceStore> invoices_;
};

}  // namespace nubelia
