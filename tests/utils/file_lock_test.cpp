// The lock file that keeps two running instances from changing one file at once.
#include "utils/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/test_support.h"

using nubelia::FileLock;

TEST(FileLock, ASecondHolderWaitsUntilTheFirstReleases) {
  nubelia::test::TempDir dir;
  const auto path = dir.path() / "store.json.lock";
  std::optional<FileLock> first(std::in_place, path);
  EXPECT_TRUE(first->owns_lock());
  EXPECT_TRUE(std::filesystem::exists(path));
  // Another handle, as another process would hold, cannot take it meanwhile.
  EXPECT_FALSE(FileLock(path, false).owns_lock());
  first.reset();
  EXPECT_TRUE(FileLock(path, false).owns_lock());
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(FileLock, AFolderThatDoesNotExistIsAnError) {
  nubelia::test::TempDir dir;
  EXPECT_THROW(FileLock(dir.path() / "missing" / "x.lock"), std::system_error);
}
