/*
 * Redirects the application data folder to a temporary folder or a given one while the object
 * lives, and clears the redirection when it is destroyed.
 */
#include "support/app_data_support.h"

#include "config/secure_config.h"

namespace nubelia::test {

ScopedAppDataDir::ScopedAppDataDir() : dir_(std::in_place), folder_(dir_->path()) {
  set_app_data_dir_override(folder_);
}

ScopedAppDataDir::ScopedAppDataDir(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  set_app_data_dir_override(folder_);
}

ScopedAppDataDir::~ScopedAppDataDir() { set_app_data_dir_override(std::nullopt); }

}  // namespace nubelia::test
