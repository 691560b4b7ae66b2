#pragma once
// Identity of this invoicing system and the AEAT settings every record carries
// (the SistemaInformatico block), plus the rule for its usage flags.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>
#include "utils/json.h"

namespace nubelia {

inline constexpr const char* kFallbackInstallationNumber = "9999999999999999";

// Built once at first use, then read-only. Entries in order: producer_name, producer_nif,
// system_name, system_id, version, installation_number, use_production,
// customer_certificate_path.
const Json& verifactu_settings();

// Where the installation number comes from; by default the machine fingerprint. Takes
// effect only when set before the first use of verifactu_settings. Without a source, or when
// the source throws, the number is the fallback.
void set_installation_number_source(std::function<std::string()> source);

// The installation number of this machine, or the fallback with a warning.
std::string get_dynamic_installation_number();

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
