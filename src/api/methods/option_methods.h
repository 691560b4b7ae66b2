#pragma once
// The invoice form's option lists; they read nothing but the models' constants.
#include "api/method_registry.h"

namespace nubelia::api {

void register_option_methods(MethodRegistry& registry);

}  // namespace nubelia::api
