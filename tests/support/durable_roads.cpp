/*
 * Runs each given way of writing a file twice in a temporary folder, recording or failing its disk
 * operations. The first run must sync the content, then give it its name, then sync the folder.
 * The second must throw and leave the folder empty.
 */
#include "support/durable_roads.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/folder_listing.h"
#include "support/io_faults.h"
#include "support/test_support.h"

namespace nubelia::test {
namespace fs = std::filesystem;

void expect_durable_roads(const std::vector<DurableRoad>& roads) {
  for (const auto& road : roads) {
    SCOPED_TRACE(road.what);
    TempDir dir;
    // Recorded paths are compared as text, so symbolic links in the temporary path are resolved
    // first.
    const fs::path folder = fs::canonical(dir.path());
    {
      IoFaults faults;
      const fs::path made = road.write(folder);
      EXPECT_FALSE(read_file(made).empty());
      const std::vector<IoEvent> events = faults.events();
      const auto file_synced = std::find_if(events.begin(), events.end(), [&](const IoEvent& e) {
        return e.kind == IoEvent::sync && fs::path(e.path).parent_path() == folder;
      });
      ASSERT_NE(file_synced, events.end()) << "the content reaches the disk";
      // Its name comes after that sync (a rename is recorded; a hard link is not), and the
      // folder's sync after the name.
      EXPECT_TRUE(std::none_of(events.begin(), file_synced,
                               [&](const IoEvent& e) { return e.kind == IoEvent::rename && e.to == made.string(); }));
      EXPECT_TRUE(std::any_of(file_synced, events.end(),
                              [&](const IoEvent& e) { return e.kind == IoEvent::sync && e.path == folder.string(); }));
      // Clears the folder so that whatever is found after the failing run was left by that run.
      fs::remove(made);
    }
    IoFaults faults;
    // Matches files directly inside the folder. The folder's own sync has another parent path and
    // is not failed.
    faults.fail_sync([&](const std::string& p) { return fs::path(p).parent_path() == folder; });
    EXPECT_ANY_THROW(road.write(folder));
    EXPECT_GT(faults.failures(), 0);
    EXPECT_EQ(names_in_folder(folder), std::vector<std::string>{}) << "nothing under a final name, no work file left";
  }
}

}  // namespace nubelia::test
