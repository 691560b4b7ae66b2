#pragma once
// The logo: pick an image, preview it, remember its path in the settings.
#include <memory>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "config/secure_config.h"

namespace nubelia::api {

struct LogoContext {
  std::shared_ptr<SecureConfig> config;
  const BridgeState& bridge;  // window list and file dialogs
};

void register_logo_methods(MethodRegistry& registry, const LogoContext& context);

}  // namespace nubelia::api
