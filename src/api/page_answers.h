#pragma once
// The two answer shapes every page-method family shares: a refusal with its reason, and
// the catch-all that turns an unexpected failure into {ok: false, <neutral keys>, error}.
#include <exception>
#include <typeinfo>

#include "api/serializers.h"
#include "config/secure_config.h"
#include "utils/disk_space.h"
#include "utils/logging.h"

namespace nubelia::api {

// The bridge's logger, "api.app_api".
inline auto& bridge_log() {
  static auto logger = get_logger("api.app_api");
  return logger;
}

// An unexpected failure of a step, logged as `what` with the failure's type and text.
inline void log_failure(const char* what, const std::exception& e) {
  bridge_log()->error("{}\n{}: {}", what, typeid(e).name(), e.what());
}
// The same of a failure a service caught and handed on.
inline void log_failure(const char* what, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log_failure(what, e);
  } catch (...) {
    bridge_log()->error("{}\nunknown failure", what);
  }
}

inline Json refusal(const char* reason) { return Json{{"ok", false}, {"reason", reason}}; }

// A write that found the disk holding `folder` full.
inline Json no_space_refusal(const std::filesystem::path& folder) {
  return Json{{"ok", false}, {"reason", kNoSpace}, {"error", no_space_message(folder)}};
}

// A settings write that did not reach the settings file (full disk, read-only file): the
// change is not kept, and the answer says why.
inline Json settings_not_saved(const SecureConfig& config) {
  const std::string why = config.get_last_error();
  bridge_log()->error("Settings not saved: {}", why);
  return Json{{"ok", false}, {"reason", "settings_not_saved"}, {"error", why}};
}

// The warning of a change that applies until the application closes but did not reach the
// settings file.
inline std::string not_saved_warning(const SecureConfig& config) {
  const std::string why = config.get_last_error();
  bridge_log()->error("Settings not saved: {}", why);
  return "Not saved, it lasts until the application closes: " + why;
}

// Runs a page method's body; an unexpected failure is logged as "<name> failed" with its
// type and text and answered {ok: false, <neutral keys>, error} in that order.
template <class Body>
Json guarded(const char* name, const Json& neutral, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    bridge_log()->error("{} failed\n{}: {}", name, typeid(e).name(), e.what());
    Json answer = {{"ok", false}};
    for (auto it = neutral.begin(); it != neutral.end(); ++it) answer[it.key()] = it.value();
    answer["error"] = e.what();
    return answer;
  }
}

// Runs a step that follows a method's action but is not part of it (an event-log entry, a
// page event); a failure is logged as `failed_message` with its type and text, and the
// method still answers with the outcome of its action.
template <class Step>
void guarded_step(const char* failed_message, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log_failure(failed_message, e);
  }
}

}  // namespace nubelia::api
