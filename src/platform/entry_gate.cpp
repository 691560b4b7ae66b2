/*
 * Decides at start-up whether the application may go on, where true means boot.
 * check_entry_password opens the settings, looks for a stored password and, if it finds a usable
 * one, hands the settings to run_login_window, which runs the GUI loop and returns the outcome of
 * the login. An exception caught in the first function gives true, while the failures handled in
 * the second give false. Each outcome leaves a diagnostic line.
 */
#include "platform/entry_gate.h"

#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "api/login_api.h"
#include "config/secure_config.h"
#include "platform/gui.h"
#include "platform/shell.h"
#include "services/security/entry_password.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/page_address.h"
#include "utils/startup_diagnostics.h"

namespace nubelia::platform {
namespace {

auto& log() {
  static auto logger = get_logger("__main__");
  return logger;
}

// typeid on a reference gives the type actually thrown, not std::exception; how that name is
// spelled depends on the compiler.
std::string representation(const std::exception& e) { return std::string(typeid(e).name()) + "('" + e.what() + "')"; }

}  // namespace

bool check_entry_password(bool dev_mode, const DataFolders& folders) {
  std::shared_ptr<SecureConfig> store;
  try {
    store = std::make_shared<SecureConfig>((folders.app() / kSettingsFileName).string(), nullptr);
  } catch (const std::exception& e) {
    diag("_check_entry_password import failed: " + representation(e));
    log()->error("Entry-password gate unavailable \xE2\x80\x94 booting without it\n{}", representation(e));
    return true;
  }
  try {
    // Asked before the corruption test, so an installation without a password boots with no error
    // in the log.
    if (!entry_password::is_set(store.get())) {
      diag("entry-password gate: no password set \xE2\x86\x92 boot");
      return true;
    }
    // A record that can never verify would lock the user out for good.
    if (entry_password::is_corrupt(store.get())) {
      diag("entry-password gate: stored record is corrupt \xE2\x86\x92 boot");
      log()->error(
          "Stored entry password record is corrupt (salt, hash or iterations unusable) \xE2\x80\x94 "
          "booting without the gate");
      return true;
    }
    diag("entry-password gate: password set \xE2\x86\x92 open login window");
    return run_login_window(dev_mode, std::move(store));
  } catch (const std::exception& e) {
    diag("_check_entry_password crashed \xE2\x80\x94 booting without gate");
    log()->error("Entry-password gate error \xE2\x80\x94 booting without it\n{}", representation(e));
    return true;
  }
}

bool run_login_window(bool dev_mode, std::shared_ptr<const SecureConfig> settings) {
  diag("_run_login_window: entered");
  std::string where;
  // Tested before the GUI is touched, so a missing component ends in a logged false that names the
  // place searched.
  if (!web_view_component_available(&where)) {
    diag("_run_login_window: loading the web-view component failed: QtWebEngineProcess not found at " + where);
    log()->error("The Qt WebEngine component is not installed; the login window cannot be opened");
    return false;
  }
  auto& gui = Gui::instance();
  // The Gui is reached by reference and is not owned here, so the pointer gets a deleter that does
  // nothing; the default one would try to delete that object. login stays shared with this
  // function, which reads the result from it after the loop ends.
  auto login = std::make_shared<api::LoginApi>(std::move(settings),
                                               std::shared_ptr<api::WindowHost>(&gui, [](api::WindowHost*) {}));

  std::string url;
  try {
    url = resolve_login_url(dev_mode);
  } catch (const BundleNotFound& e) {
    diag("_run_login_window: login URL resolve failed: " + representation(e));
    log()->error("Login bundle not built \xE2\x80\x94 failing closed\n{}", representation(e));
    return false;
  }
  diag("_run_login_window: url=" + url);

  try {
    WindowOptions options;
    options.title = "Nubelia \xE2\x80\x94 Login";
    options.url = url;
    options.width = 440;
    options.height = 520;
    options.min_width = 420;
    options.min_height = 480;
    options.resizable = false;
    options.on_top = true;
    gui.create_window(options, login);
    diag("_run_login_window: window created, starting GUI loop");
    gui.run();
    diag("_run_login_window: GUI loop returned");
  } catch (const std::exception& e) {
    diag("_run_login_window: web view crashed: " + representation(e));
    log()->error("Login window failed\n{}", representation(e));
    return false;
  }
  // Calls still running must not touch the bridge object after this point.
  gui.wait_for_calls(5000);
  // There are three outcomes: true, false, and absent when no login result was recorded. Absent
  // counts as false for the caller, and only the diagnostic line tells the two apart.
  auto result = login->login_result();
  diag(std::string("_run_login_window: login_result=") + (!result ? "None" : *result ? "True" : "False"));
  return result.value_or(false);
}

}  // namespace nubelia::platform
