#pragma once
// Named snapshots of the invoice form, kept in one file of the data folder.
#include <cstdint>

#include "api/method_registry.h"
#include "api/page_values.h"

namespace nubelia::api {

// Caps of one invoice form template, far above a real one (a form of 200 lines is about
// 100 KB, 5 levels deep, some 60 names in its widest object); `bytes` counts its name and
// its form's JSON text on one line. A save over one is refused.
inline constexpr JsonLimits kTemplateJsonLimits{512u << 10, 16, 256, 50000};
// The templates' store file: a save that would make it longer is refused; a longer file is
// not read (it counts as unreadable, so no change replaces it).
inline constexpr std::uintmax_t kTemplateStoreMaxBytes = 4u << 20;

void register_template_methods(MethodRegistry& registry);

}  // namespace nubelia::api
