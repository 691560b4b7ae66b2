#pragma once
// Identity of this invoicing system and the AEAT settings every record carries
// (the SistemaInformatico block), plus the rule for its usage flags.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>
#include "utils/json.h"

namespace nubelia {

inline constexpr const char* kFallbackInstallationNumber = "9999999999999999";

// The identity of this build with the given installation number. Entries in order:
// producer_name, producer_nif, system_name, system_id, version, installation_number,
// use_production, customer_certificate_path.
Json verifactu_settings(const std::string& installation_number);

// The installation number `source` gives (the composition root asks the machine's
// fingerprint), or the fallback with a warning when there is no source or it throws.
std::string get_dynamic_installation_number(const std::function<std::string()>& source);

struct SystemUsageFlags {
  bool verifactu_only = false;
  bool other_use = false;
  bool multi_ot = true;
  bool indicador_multiples_ot = false;
  Json to_dict() const;
};

// `active_ot_count`: the number of registered issuers.
SystemUsageFlags get_system_usage_flags(long long active_ot_count = 1);

}  // namespace nubelia
