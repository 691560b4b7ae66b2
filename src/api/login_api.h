#pragma once
// Backend of the entry-password window: the page's language, the check of a typed
// password, and finishing the login (recording the result and closing the windows).
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "api/method_registry.h"
#include "api/page_values.h"
#include "api/page_window.h"
#include "config/secure_config.h"

namespace nubelia::api {

class LoginApi : public PageCalls {
 public:
  // Reads the password record from the given store, unchanged; without one every check
  // answers false.
  LoginApi(std::shared_ptr<const SecureConfig> secure_config, std::shared_ptr<WindowHost> webview_module);

  // nullopt until finish_login is called; the last call wins.
  std::optional<bool> login_result() const;

  Json get_initial_state();
  Json verify_password(const Json& password);
  Json finish_login(const Json& success);
  std::string read_language();

  const MethodRegistry& registry() const { return registry_; }
  CallOutcome call(const std::string& method, const Json& args) const override {
    return dispatch(registry_, method, args);
  }

 private:
  void register_methods();

  std::shared_ptr<const SecureConfig> secure_config_;
  std::shared_ptr<WindowHost> webview_;
  std::atomic<int> login_result_{-1};  // -1 unset, 0 false, 1 true
  MethodRegistry registry_;
};

}  // namespace nubelia::api
