#pragma once
// The application version. CMake's project version is the single source (NUBELIA_VERSION).
#include <string_view>

namespace nubelia {

inline constexpr std::string_view kAppVersion = NUBELIA_VERSION;

// The product's public web site as a bare host name, printed at the foot of the reports.
inline constexpr std::string_view kProductWebDomain = "nubelia.app";

}  // namespace nubelia
