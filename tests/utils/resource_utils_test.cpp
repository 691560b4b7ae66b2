/*
 * Checks where the program looks for its resource folder and how paths are built on the answer.
 * The first tests describe a run in a RunLayout, with folders made below a temporary root, and ask
 * find_resource_base for the winner, so they do not depend on how the test program was started.
 * The later ones mostly use the real process, where the base path and the data folder are worked
 * out once and then kept. Those that change HOME or the working folder therefore depend on what
 * was asked earlier in the process.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"
#include "utils/resource_utils.h"
#include "utils/ssl_utils.h"

namespace nubelia {
namespace {
namespace fs = std::filesystem;
using nubelia::test::TempDir;

// Makes a folder count as a resource base, creating its parents as needed.
void mark(const fs::path& folder) { fs::create_directories(folder / "visual_resources"); }

// An installed layout below a temporary folder; `exe` is relative to it.
RunLayout installed(const TempDir& root, const std::string& exe) {
  // Only the folder of the executable is created, not the executable itself. The working folder
  // exists but carries no marker, so a test has to mark it before it can win by its contents.
  RunLayout layout;
  layout.packaged = true;
  layout.executable = root.path() / exe;
  fs::create_directories(layout.executable.parent_path());
  layout.cwd = root.path() / "elsewhere";
  fs::create_directories(layout.cwd);
  return layout;
}

// Both candidates are marked, so only the search order decides.
TEST(ResourceBase, MacBundlePrefersResourcesFolder) {
  TempDir root;
  auto layout = installed(root, "Nubelia.app/Contents/MacOS/nubelia");
  mark(root / "Nubelia.app/Contents/Resources");
  mark(root / "Nubelia.app/Contents/MacOS");
  EXPECT_EQ(find_resource_base(layout), root / "Nubelia.app/Contents/Resources");
}

TEST(ResourceBase, StandaloneExecutableUsesItsOwnFolder) {
  TempDir root;
  auto layout = installed(root, "opt/nubelia/nubelia");
  mark(root / "opt/nubelia");
  EXPECT_EQ(find_resource_base(layout), root / "opt/nubelia");
}

TEST(ResourceBase, InstalledFallsBackToWorkingFolderThenExecutableFolder) {
  TempDir root;
  auto layout = installed(root, "opt/nubelia/nubelia");
  // With no marker anywhere, the answer is the executable's folder. Once the working folder is
  // marked it wins over that last resort.
  EXPECT_EQ(find_resource_base(layout), root / "opt/nubelia");
  mark(layout.cwd);
  EXPECT_EQ(find_resource_base(layout), layout.cwd);
}

TEST(ResourceBase, InstalledUsesMainEntryFolder) {
  TempDir root;
  auto layout = installed(root, "bin/nubelia");
  layout.main_entry_file = root / "app/main.bin";
  mark(root / "app");
  // Marking the working folder as well shows that the main entry's folder is tried before it.
  mark(layout.cwd);
  EXPECT_EQ(find_resource_base(layout), root / "app");
}

TEST(ResourceBase, SelfExtractingUsesUnpackFolder) {
  TempDir root;
  RunLayout layout;
  layout.self_extracting = true;
  layout.packaged = true;
  layout.unpack_folder = root / "unpacked";
  layout.executable = root / "x/nubelia";
  // The only marker is beside the executable, yet the unpack folder is the answer, though it was
  // never created: a self-extracting run does not search.
  mark(root / "x");
  EXPECT_EQ(find_resource_base(layout), root / "unpacked");
}

TEST(ResourceBase, DevelopmentTreeSearchesFiveFoldersUp) {
  TempDir root;
  RunLayout layout;
  // The start folder counts as the first of the five examined: utils, e, d, c, b. Folder "a" is
  // the sixth.
  layout.source_start = root / "a/b/c/d/e/utils";
  fs::create_directories(layout.source_start);
  layout.cwd = root / "cwd";
  fs::create_directories(layout.cwd);

  // Five levels above the start folder: out of reach.
  mark(root / "a");
  // The working folder is returned although it has no marker, as the fallback of a development
  // run.
  EXPECT_EQ(find_resource_base(layout), layout.cwd);
  // Four levels above (the last folder examined).
  mark(root / "a/b");
  // Markers are added from the farthest folder to the nearest and stay in place, so each new one
  // has to beat those before it.
  EXPECT_EQ(find_resource_base(layout), root / "a/b");
  // One level above wins over anything higher.
  mark(root / "a/b/c/d/e");
  EXPECT_EQ(find_resource_base(layout), root / "a/b/c/d/e");
}

TEST(ResourceBase, VanishedWorkingFolderFailsOnlyWhenConsulted) {
  TempDir root;
  auto layout = installed(root, "opt/nubelia");
  layout.cwd.clear();
  // The layout carries the error instead of a path. With nothing marked the search gets as far as
  // the working folder and throws; a marker beside the executable ends it earlier, so the error
  // does not matter.
  layout.cwd_error = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_THROW(find_resource_base(layout), fs::filesystem_error);
  mark(root / "opt");
  EXPECT_EQ(find_resource_base(layout), root / "opt");
}

TEST(ResourceBase, MarkerMayBeAFile) {
  TempDir root;
  auto layout = installed(root, "opt/nubelia");
  // Only the existence of the name is tested, not that it is a folder.
  nubelia::test::write_file(root / "opt/visual_resources", "");
  EXPECT_EQ(find_resource_base(layout), root / "opt");
}

TEST(ResourcePath, NormalisesLexically) {
  std::string base = get_base_path();
  // Dots, doubled slashes and a trailing slash are resolved in the text alone, so none of these
  // paths need to exist. An absolute path is not placed below the base.
  EXPECT_EQ(resource_path("visual_resources/icons/../logo.png"), base + "/visual_resources/logo.png");
  EXPECT_EQ(resource_path("./a//b/"), base + "/a/b");
  EXPECT_EQ(resource_path("/tmp/x/../y.txt"), "/tmp/y.txt");
  EXPECT_EQ(get_resource_dir("web/dist"), resource_path("web/dist"));
}

// The build places the resource folder's contents beside the executables, as an installed
// copy has them.
TEST(ResourcePath, BuildTreeHasResourcesBesideTheExecutable) {
  ASSERT_TRUE(is_packaged()) << "built as a development run; this test checks the default build";
  // The link names the running test program, which lies one folder below the build folder, hence
  // two steps up.
  fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  RunLayout layout;
  layout.packaged = true;
  layout.executable = build / "nubelia";
  layout.cwd = fs::temp_directory_path();
  EXPECT_EQ(find_resource_base(layout), build);
  EXPECT_TRUE(fs::is_directory(build / "visual_resources/icons"));
  EXPECT_TRUE(fs::is_regular_file(build / kShippedCaBundle));
}

// A development run searches upward from the source tree's resource folder.
TEST(ResourcePath, DevelopmentRunFindsTheSourceResources) {
  RunLayout layout;
  // The start folder is itself the one that holds the marker, so the search ends at its first
  // step.
  layout.source_start = NUBELIA_SOURCE_DIR "/resources";
  layout.cwd = fs::temp_directory_path();
  EXPECT_EQ(find_resource_base(layout), fs::path(NUBELIA_SOURCE_DIR "/resources").lexically_normal());
}

TEST(ResourcePath, ExistenceIsCheckedBelowTheBase) {
  TempDir dir;
  mark(dir.path());
  fs::create_directories(dir / "visual_resources/icons");
  auto old = fs::current_path();
  fs::current_path(dir.path());  // the base is computed here at first use
  EXPECT_TRUE(resource_exists("visual_resources/icons"));
  EXPECT_FALSE(resource_exists("visual_resources/no-such-file.png"));
  fs::current_path(old);
  // Back in the old folder the relative name still resolves, because the base did not move with
  // the working folder.
  EXPECT_TRUE(resource_exists("visual_resources/icons"));
}

TEST(ResourcePath, BaseDoesNotFollowTheWorkingFolder) {
  // Asking before the change fixes the base; the marked folder entered afterwards would otherwise
  // be a valid candidate.
  std::string first = get_base_path();
  TempDir other;
  mark(other.path());
  auto old = fs::current_path();
  fs::current_path(other.path());
  EXPECT_EQ(get_base_path(), first);
  fs::current_path(old);
}

TEST(ResourceInfo, DataDirOfInstalledRunIsOnTheDesktop) {
  ASSERT_TRUE(is_packaged());
  TempDir home;
  const char* old = std::getenv("HOME");
  std::string old_home = old ? old : "";
  // HOME has to be replaced before the process first asks for the data folder, since the first
  // answer is kept. An earlier call elsewhere in this program would make the next check fail.
  setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(get_data_dir(), (home / "Desktop/Nubelia/data").string());
  EXPECT_TRUE(fs::is_directory(home / "Desktop/Nubelia/data"));
  setenv("HOME", old_home.c_str(), 1);
  EXPECT_EQ(get_data_dir(), (home / "Desktop/Nubelia/data").string());  // kept for the process
}

TEST(ResourceInfo, DebugRecord) {
  auto info = debug_resource_info();
  std::vector<std::string> keys;
  // The keys are compared in sequence, so adding, renaming or reordering a field of the record
  // breaks this test.
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"is_packaged", "is_self_extracting", "is_compiled_build", "executable",
                                            "packaged_marker", "unpack_folder", "base_path", "cwd",
                                            "visual_resources_exists", "icons_exists"}));
  EXPECT_EQ(info["base_path"], get_base_path());
  EXPECT_EQ(info["is_packaged"], is_packaged());
  EXPECT_TRUE(info["packaged_marker"].is_null());
}

}  // namespace
}  // namespace nubelia
