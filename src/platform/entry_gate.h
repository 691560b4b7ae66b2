#pragma once
// The entry-password gate, run before the bridge object exists. Its own failures let
// start-up go on (a convenience lock must never lock the user out); failures in showing
// the window refuse start-up.
#include <memory>

namespace nubelia {
class DataFolders;
class SecureConfig;
}  // namespace nubelia

namespace nubelia::platform {

// True when start-up may go on; may run the GUI loop once for the login window. The password
// record is read from the settings file of `folders`.
bool check_entry_password(bool dev_mode, const DataFolders& folders);

// Shows the login window until it is gone; true only when the page recorded a login. The
// window's page reads the password record from `settings`.
bool run_login_window(bool dev_mode, std::shared_ptr<const SecureConfig> settings);

}  // namespace nubelia::platform
