#pragma once
// The check every road a file takes to its final name on disk must pass, whichever folder
// owns the road: the content is synced before the name points at it and the folder after
// (as the record XML is written), and a sync that fails (EIO) leaves no file under the name
// and no work file beside it.
#include <filesystem>
#include <functional>
#include <vector>

namespace nubelia::test {

struct DurableRoad {
  const char* what;
  std::function<std::filesystem::path(const std::filesystem::path& folder)> write;  // the file it made
};

// Runs each road twice in a fresh temporary folder: once recording the syncs and renames,
// once with every sync in the folder failing.
void expect_durable_roads(const std::vector<DurableRoad>& roads);

}  // namespace nubelia::test
