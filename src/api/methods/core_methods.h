#pragma once
// The core page methods: the bridge's lifecycle, preferences and translations, the entry
// password and the installation number.
#include <memory>
#include <string>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "config/secure_config.h"
#include "utils/hardware_fingerprint.h"

namespace nubelia {
class DatabaseHealth;
}  // namespace nubelia

namespace nubelia::api {

// What the page may ask of the bridge's own lifecycle (AppApi answers it).
class AppLifecycle {
 public:
  virtual ~AppLifecycle() = default;
  virtual void shutdown() = 0;
  virtual Json quit_app() = 0;
  virtual Json verify_integrity_chains() = 0;
};

struct CoreContext {
  AppLifecycle& lifecycle;
  std::shared_ptr<SecureConfig> config;
  const Json& translations;  // by language code
  std::string app_version;
  BridgeState& bridge;  // the page's language and the emitter
  // The live database file, for what its start-up check found; none in a bridge without one.
  std::shared_ptr<const DatabaseHealth> database = nullptr;
  // The machine's fingerprint behind get_hardware_id; computed at its first call and kept.
  std::shared_ptr<HardwareFingerprint> fingerprint = nullptr;
  // The system's identity as its records carry it (verifactu_settings).
  Json identity = nullptr;
};

void register_core_methods(MethodRegistry& registry, const CoreContext& context);

// The declaration text as the page shows it: strict UTF-8, line ends made "\n", nothing
// else changed. Throws std::runtime_error for text that is not UTF-8.
std::string read_declaration_text(const std::string& path);

}  // namespace nubelia::api
