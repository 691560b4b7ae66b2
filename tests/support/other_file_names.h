#pragma once
// The other names a file can be reached by, for the tests that check that every name meets
// the same locks.
#include <filesystem>
#include <vector>

namespace nubelia::test {

// Another name for a file, made at `link`: a hard link or a symbolic link.
struct OtherFileName {
  const char* what;
  void (*make)(const std::filesystem::path& target, const std::filesystem::path& link);
};
const std::vector<OtherFileName>& other_file_names();

}  // namespace nubelia::test
