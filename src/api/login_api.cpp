/*
 * Serves the entry-password window through three registered page methods, which dispatch calls
 * with arguments already checked and defaults filled in. The page asks for its language, has
 * passwords checked, then ends with finish_login, which stores the result in an atomic that
 * login_result reads and closes the open windows. The store and the window host may both be
 * absent.
 */
#include "api/login_api.h"

#include <exception>
#include <typeinfo>

#include "services/security/entry_password.h"
#include "utils/logging.h"

namespace nubelia::api {
namespace {

auto& log() {
  static auto logger = get_logger("api.login_api");
  return logger;
}

void log_failure(const char* what, const std::exception& e) {
  log()->error("{}\n{}: {}", what, typeid(e).name(), e.what());
}

}  // namespace

LoginApi::LoginApi(std::shared_ptr<const SecureConfig> secure_config, std::shared_ptr<WindowHost> webview_module)
    : secure_config_(std::move(secure_config)), webview_(std::move(webview_module)) {
  register_methods();
}

void LoginApi::register_methods() {
  registry_.add({"get_initial_state", {}, [this](const Args&) { return get_initial_state(); }});
  // A call without an argument passes null, which is checked as the empty text.
  registry_.add({"verify_password",
                 {ParamSpec{"password", ParamType::Any, true, Json(nullptr)}},
                 [this](const Args& a) { return verify_password(a[0]); }});
  // Calling finish_login with no argument records a success, because the default is true.
  registry_.add({"finish_login", {ParamSpec{"success", ParamType::Any, true, Json(true)}}, [this](const Args& a) {
                   return finish_login(a[0]);
                 }});
}

std::optional<bool> LoginApi::login_result() const {
  // Loaded once, so both tests below judge the same value even if finish_login runs in between.
  int v = login_result_.load();
  if (v < 0) return std::nullopt;
  return v == 1;
}

std::string LoginApi::read_language() {
  if (!secure_config_) return "es";
  try {
    auto lang = secure_config_->get("language", "es");
    // A value such as "fr" or a number matches none of the three and falls through to "es", as
    // does a read that throws.
    if (lang == "es" || lang == "en" || lang == "ca") return lang.get<std::string>();
  } catch (const std::exception&) {
  }
  return "es";
}

Json LoginApi::get_initial_state() { return Json{{"language", read_language()}}; }

Json LoginApi::verify_password(const Json& password) {
  try {
    // Anything without truth counts as the empty text; other values by their text form.
    std::string text = !truth_value(password) ? "" : text_form(password);
    // The password is never logged, nor is a wrong one.
    return Json{{"ok", entry_password::verify(secure_config_.get(), text)}};
  } catch (const std::exception& e) {
    log_failure("verify_password failed", e);
    return Json{{"ok", false}, {"reason", "exception"}};
  }
}

Json LoginApi::finish_login(const Json& success) {
  // Recorded first, so the result stands even when closing fails.
  login_result_.store(truth_value(success) ? 1 : 0);
  auto host = webview_;
  // Without a host the result is still recorded; only the closing is left out, which the answer
  // shows as destroyed false.
  if (!host) return Json{{"ok", true}, {"destroyed", false}};
  try {
    auto windows = host->open_windows();
    for (auto id : windows) {
      // Caught per window, so one that fails to close is logged and the rest are still tried. A
      // failure to list the windows goes to the outer handler and answers destroy_failed.
      try {
        host->destroy_window(id);
      } catch (const std::exception& e) {
        log_failure("login window destroy failed", e);
      }
    }
    return Json{{"ok", true}, {"destroyed", true}};
  } catch (const std::exception& e) {
    log_failure("finish_login failed", e);
    return Json{{"ok", false}, {"reason", "destroy_failed"}, {"message", e.what()}};
  }
}

}  // namespace nubelia::api
