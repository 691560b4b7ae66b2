#pragma once
#include <string>

namespace nubelia::platform {

// Version of the Qt WebEngine the platform layer was built against.
std::string web_engine_version();

}  // namespace nubelia::platform
