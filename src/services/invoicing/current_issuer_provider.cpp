#include "services/invoicing/current_issuer_provider.h"

#include <utility>

#include "models/value_readers.h"
#include "services/storage/invoice_store.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/numbers.h"

namespace nubelia {

CurrentIssuerProvider::CurrentIssuerProvider(std::shared_ptr<IssuerRepository> roster,
                                             std::shared_ptr<const InvoiceStore> invoices)
    : repo_(std::move(roster)), invoices_(std::move(invoices)) {}

std::vector<Json> CurrentIssuerProvider::list_issuers() { return repo_->list_issuers(); }

std::optional<Json> CurrentIssuerProvider::get_profile() { return repo_->get_active(); }

std::string CurrentIssuerProvider::get_active_nif() {
  auto profile = get_profile();
  if (!profile) return {};
  return model_values::string_member(*profile, "nif");
}

double CurrentIssuerProvider::get_irpf_rate() {
  auto profile = get_profile();
  if (!profile) return 0.0;
  auto activity = profile->find("activity_type");
  if (activity == profile->end() || *activity != "professional") return 0.0;
  auto rate = profile->find("irpf_rate");
  if (rate == profile->end()) return 15.0;
  if (rate->is_number()) return rate->get<double>();
  if (rate->is_string()) return parse_number(rate->get<std::string>()).value_or(15.0);
  return 15.0;
}

Json CurrentIssuerProvider::get_last_series_info() {
  const std::string nif = get_active_nif();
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
