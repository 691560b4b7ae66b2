/*
 * Assembles the identity record of the invoicing system and its usage flags. The installation
 * number is obtained separately, with a fixed fallback, and then passed in by the caller, so
 * building the record itself asks nothing of the machine.
 */
#include "config/verifactu_config.h"

#include <stdexcept>

#include "config/version.h"
#include "utils/json.h"
#include "utils/logging.h"

namespace nubelia {

std::string get_dynamic_installation_number(const std::function<std::string()>& source) {
  try {
    // Throwing here sends a missing source down the same warning and fallback path as a failing
    // one. An empty text from the source is returned as it is.
    if (!source) throw std::runtime_error("no machine fingerprint available");
    return source();
  } catch (const std::exception& e) {
    get_logger("config.verifactu_config")
        ->warn("Could not generate dynamic installation number: {}. Using fallback.", e.what());
  }
  return kFallbackInstallationNumber;
}

Json verifactu_settings(const std::string& installation_number) {
  return Json{
      {"producer_name", NUBELIA_PRODUCER_NAME},
      {"producer_nif", NUBELIA_PRODUCER_NIF},
      {"system_name", "Nubelia_Pro"},
      {"system_id", "01"},
      {"version", std::string(kAppVersion)},
      {"installation_number", installation_number},
      {"use_production", false},
      {"customer_certificate_path", "data/verifactu_test/tu_certificado.p12"},
  };
}

Json SystemUsageFlags::to_dict() const {
  return {{"verifactu_only", verifactu_only},
          {"other_use", other_use},
          {"multi_ot", multi_ot},
          {"indicador_multiples_ot", indicador_multiples_ot}};
}

SystemUsageFlags get_system_usage_flags(long long active_ot_count) {
  SystemUsageFlags flags;
  // Counts of 0 and 1 give false, 2 gives true; the other flags keep their defaults.
  flags.indicador_multiples_ot = active_ot_count > 1;
  return flags;
}

}  // namespace nubelia
