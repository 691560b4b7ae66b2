#pragma once
// A home folder of the test's own for the programs it starts.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nubelia::test {

// While it lives, HOME and the configuration and cache folders (XDG_CONFIG_HOME,
// XDG_CACHE_HOME) point below `home`, then go back to what they were: a program the test
// starts (LibreOffice keeps its profile and settings there) leaves the user's own untouched.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home);
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace nubelia::test
