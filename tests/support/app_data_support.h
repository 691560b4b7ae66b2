#pragma once
// Moves the application data folder (settings file and data folder) into a fresh
// temporary folder for the life of the object, and gives the process a fresh settings
// store there. The data folder is folder()/"data".
#include <filesystem>

#include "support/test_support.h"

namespace nubelia::test {

class ScopedAppDataDir {
 public:
  ScopedAppDataDir();
  ~ScopedAppDataDir();
  ScopedAppDataDir(const ScopedAppDataDir&) = delete;
  ScopedAppDataDir& operator=(const ScopedAppDataDir&) = delete;

  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path settings_file() const { return dir_.path() / "secure_config.json"; }

 private:
  TempDir dir_;
};

}  // namespace nubelia::test
