#include "support/app_data_support.h"

#include "config/secure_config.h"

namespace nubelia::test {

ScopedAppDataDir::ScopedAppDataDir() {
  set_app_data_dir_override(dir_.path());
  reset_secure_config_for_tests();
}

ScopedAppDataDir::~ScopedAppDataDir() {
  set_app_data_dir_override(std::nullopt);
  reset_secure_config_for_tests();
}

}  // namespace nubelia::test
