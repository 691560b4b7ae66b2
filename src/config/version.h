#pragma once
// The application version. CMake's project version is the single source (NUBELIA_VERSION).
#include <string_view>

namespace nubelia {

inline constexpr std::string_view APP_VERSION = NUBELIA_VERSION;

}  // namespace nubelia
