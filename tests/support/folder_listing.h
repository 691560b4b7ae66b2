#pragma once
// Listings of a data folder as the tests compare them.
#include <filesystem>
#include <string>
#include <vector>

namespace nubelia::test {

// The names in a folder, sorted, leaving out the data folder's lock file (it stays in place
// after every hold, as the lock's place).
std::vector<std::string> names_in_folder(const std::filesystem::path& folder);

}  // namespace nubelia::test
