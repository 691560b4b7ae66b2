/*
 * Turns the roster's active row into the answers the rest of the application asks for: NIF,
 * withholding rate and newest series. The row is read again through get_profile on each such call,
 * so two calls with a set_active between them can speak of different issuers.
 */
#include "services/invoicing/current_issuer_provider.h"

#include <utility>

#include "services/storage/invoice_store.h"
#include "utils/json.h"
#include "utils/logging.h"

namespace nubelia {

CurrentIssuerProvider::CurrentIssuerProvider(std::shared_ptr<IssuerRepository> roster,
                                             std::shared_ptr<const InvoiceStore> invoices)
    : repo_(std::move(roster)), invoices_(std::move(invoices)) {}

std::vector<StoredIssuer> CurrentIssuerProvider::list_issuers() { return repo_->list_issuers(); }

std::optional<StoredIssuer> CurrentIssuerProvider::get_profile() { return repo_->get_active(); }

std::string CurrentIssuerProvider::get_active_nif() {
  auto profile = get_profile();
  return profile ? profile->nif : std::string();
}

// The activity type is compared exactly: "Professional" or an empty type gives 0.0, just as having
// no active issuer does.
double CurrentIssuerProvider::get_irpf_rate() {
  auto profile = get_profile();
  if (!profile || profile->activity_type != "professional") return 0.0;
  // A stored rate no number could be read from reads 15.0 already.
  return profile->irpf_rate;
}

Json CurrentIssuerProvider::get_last_series_info() {
  const std::string nif = get_active_nif();
  // Records are looked up by NIF, so without one the store is not asked.
  if (nif.empty()) return Json::object();
  try {
    const auto last = invoices_->get_last_number(nif);
    if (!last) return Json::object();
    return {{"series", last->series}, {"last_number", last->full_number}};
  } catch (const std::exception& e) {
    get_logger("services.current_issuer_provider")->debug("Could not read last series info: {}", e.what());
    return Json::object();
  }
}

bool CurrentIssuerProvider::set_active(const std::string& nif) { return repo_->set_active(nif); }

}  // namespace nubelia
