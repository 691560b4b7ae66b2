/*
 * Redirects environment variables for child processes: each old value is saved just before its
 * folder is created and the variable overwritten, and the destructor goes through that list,
 * removing the variables that were unset at the start.
 */
#include "support/scoped_home.h"

#include <cstdlib>

namespace nubelia::test {
namespace fs = std::filesystem;

ScopedHome::ScopedHome(const fs::path& home) {
  const std::pair<const char*, fs::path> folders[] = {
      {"HOME", home}, {"XDG_CONFIG_HOME", home / ".config"}, {"XDG_CACHE_HOME", home / ".cache"}};
  for (const auto& [name, folder] : folders) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    fs::create_directories(folder);
    setenv(name, folder.c_str(), 1);
  }
}

ScopedHome::~ScopedHome() {
  for (const auto& [name, old] : saved_) {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

}  // namespace nubelia::test
