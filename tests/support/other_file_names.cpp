/*
 * Holds one table, built on first use, of plain functions that each give an existing file a second
 * name and throw if they cannot.
 */
#include "support/other_file_names.h"

namespace nubelia::test {

namespace fs = std::filesystem;

const std::vector<OtherFileName>& other_file_names() {
  static const std::vector<OtherFileName> names = {
      {"a hard link", [](const fs::path& target, const fs::path& link) { fs::create_hard_link(target, link); }},
      {"a symbolic link", [](const fs::path& target, const fs::path& link) { fs::create_symlink(target, link); }},
  };
  return names;
}

}  // namespace nubelia::test
