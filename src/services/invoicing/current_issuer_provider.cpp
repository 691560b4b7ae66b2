#include "services/invoicing/current_issuer_provider.h"

#include <atomic>

#include <SQLiteCpp/Statement.h>

#include "models/value_readers.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/numbers.h"

namespace nubelia {

std::shared_ptr<IssuerRepository> CurrentIssuerProvider::get_repo() {
  // Set once; every provider reaches the same process-wide repository.
  auto repo = std::atomic_load(&repo_);
  if (!repo) {
    repo = get_issuer_repository();
    std::atomic_store(&repo_, repo);
  }
  return repo;
}

std::vector<Json> CurrentIssuerProvider::list_issuers() { return get_repo()->list_issuers(); }

std::optional<Json> CurrentIssuerProvider::get_profile() { return get_repo()->get_active(); }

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
    // The process-wide repository works on the application database: read the same file.
    SQLite::Database db = Database(Database::resolve_db_path()).connect();
    SQLite::Statement q(db,
                        "SELECT invoice_series, full_invoice_number FROM invoices WHERE issuer_nif = ? "
                        "ORDER BY generation_timestamp DESC, id DESC LIMIT 1");
    q.bind(1, nif);
    if (!q.executeStep()) return Json::object();
    return {{"series", storage_detail::column_text(q.getColumn(0))},
            {"last_number", storage_detail::column_text(q.getColumn(1))}};
  } catch (const std::exception& e) {
    get_logger("services.current_issuer_provider")->debug("Could not read last series info: {}", e.what());
    return Json::object();
  }
}

bool CurrentIssuerProvider::set_active(const std::string& nif) { return get_repo()->set_active(nif); }

std::shared_ptr<CurrentIssuerProvider> get_current_issuer_provider(bool force_refresh) {
  // Never destroyed: worker threads may still ask it while the process exits.
  static auto* slot = new std::shared_ptr<CurrentIssuerProvider>();
  auto provider = std::atomic_load(slot);
  if (!provider || force_refresh) {
    provider = std::make_shared<CurrentIssuerProvider>();
    std::atomic_store(slot, provider);
  }
  return provider;
}

}  // namespace nubelia
