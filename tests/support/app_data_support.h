#pragma once
// Moves the application data folder (settings file and data folder) into a fresh
// temporary folder for the life of the object, and gives the process a fresh settings
// store there. The data folder is folder()/"data".
#include <filesystem>
#include <optional>

#include "config/data_folders.h"
#include "support/test_support.h"

namespace nubelia::test {

class ScopedAppDataDir {
 public:
  ScopedAppDataDir();
  // Inside a folder that someone else removes: a child process that is killed at the end of
  // its test leaves no temporary folder of its own behind.
  explicit ScopedAppDataDir(std::filesystem::path folder);
  ~ScopedAppDataDir();
  ScopedAppDataDir(const ScopedAppDataDir&) = delete;
  ScopedAppDataDir& operator=(const ScopedAppDataDir&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path settings_file() const { return folder_ / "secure_config.json"; }
  // The folders of this data set, as the composition root hands them to the services.
  DataFolders folders() const { return DataFolders::moved_to(folder_); }

 private:
  std::optional<TempDir> dir_;
  std::filesystem::path folder_;
};

}  // namespace nubelia::test
