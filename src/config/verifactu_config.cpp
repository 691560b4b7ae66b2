#include "config/verifactu_config.h"

#include <mutex>

#include "config/version.h"
#include "utils/hardware_fingerprint.h"
#include "utils/json.h"
#include "utils/logging.h"

namespace nubelia {
namespace {

std::mutex g_source_mutex;
// Asked once, when the identity is built.
std::function<std::string()> g_installation_number_source = [] {
  return HardwareFingerprint().get_installation_number();
};

}  // namespace

void set_installation_number_source(std::function<std::string()> source) {
  std::lock_guard lock(g_source_mutex);
  g_installation_number_source = std::move(source);
}

std::string get_dynamic_installation_number() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(g_source_mutex);
    source = g_installation_number_source;
  }
  try {
    if (!source) throw std::runtime_error("no machine fingerprint available");
    return source();
  } catch (const std::exception& e) {
    get_logger("config.verifactu_config")
        ->warn("Could not generate dynamic installation number: {}. Using fallback.", e.what());
  }
  return kFallbackInstallationNumber;
}

const Json& verifactu_settings() {
  // Never destroyed: background threads may still build records while the process exits.
  static const Json& config = *new Json{
      {"producer_name", NUBELIA_PRODUCER_NAME},
      {"producer_nif", NUBELIA_PRODUCER_NIF},
      {"system_name", "Nubelia_Pro"},
      {"system_id", "01"},
      {"version", std::string(kAppVersion)},
      {"installation_number", get_dynamic_installation_number()},
      {"use_production", false},
      {"customer_certificate_path", "data/verifactu_test/tu_certificado.p12"},
  };
  return config;
}

Json SystemUsageFlags::to_dict() const {
  return {{"verifactu_only", verifactu_only},
          {"other_use", other_use},
          {"multi_ot", multi_ot},
          {"indicador_multiples_ot", indicador_multiples_ot}};
}

SystemUsageFlags get_system_usage_flags(long long active_ot_count) {
  SystemUsageFlags flags;
  flags.indicador_multiples_ot = active_ot_count > 1;
  return flags;
}

}  // namespace nubelia
