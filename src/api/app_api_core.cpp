// Core page methods: lifecycle, queue control, dashboard, entry password, preferences.
#include "api/app_api.h"

namespace nubelia::api {

void AppApi::register_core_methods() {
  auto& r = registry_;
  // The emitter is the shell's to bind; a value sent by the page is not an emitter and
  // must never replace the bound one, so a page call of it is rejected.
  r.add({"bind_emitter", {any("emitter")},
         [](const Args&) -> Json { throw std::invalid_argument("bind_emitter is reserved for the shell"); },
         false});
  r.add({"shutdown", {}, [this](const Args&) -> Json { shutdown(); return nullptr; }, false});
  r.add({"quit_app", {}, [this](const Args&) { return quit_app(); }});
}

}  // namespace nubelia::api
