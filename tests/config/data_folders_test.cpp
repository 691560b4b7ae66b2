/*
 * Checks where the application keeps its settings, data and backups, and what moves those folders.
 * An override set in the process wins over NUBELIA_DATA_DIR, which in turn wins over the
 * platform's own folder. DataFolders::resolve() takes the answer at one moment and keeps it, while
 * get_app_data_dir() follows later changes. Environment changes go through ScopedEnv, so that each
 * test leaves the variables as it found them.
 */
#include "config/data_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;

// Sets or removes an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because the pointer from getenv() may
  // no longer be valid after setenv().
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was not set before is removed again rather than set to an empty text.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a pointer and used again in the destructor, so the name must outlive this object; the
  // string literals passed here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataFolders, OverrideFolderHoldsSettingsAndData) {
  test::TempDir tmp;
  ScopedEnv env("NUBELIA_DATA_DIR", (tmp / "from-env").string());
  EXPECT_EQ(get_app_data_dir(), tmp / "from-env");
  EXPECT_TRUE(app_data_dir_overridden());
  EXPECT_FALSE(fs::exists(tmp / "from-env")) << "the application folder is not created here";

  EXPECT_EQ(DataFolders::resolve().backups(), tmp / "from-env" / "backups");

  set_app_data_dir_override(tmp / "in-process");
  EXPECT_EQ(get_app_data_dir(), tmp / "in-process");
  const DataFolders folders = DataFolders::resolve();
  EXPECT_TRUE(folders.moved());
  EXPECT_EQ(folders.app(), tmp / "in-process");
  EXPECT_EQ(folders.data(), (tmp / "in-process" / "data").string());
  EXPECT_EQ(folders.data("invoices"), (tmp / "in-process" / "data" / "invoices").string());
  EXPECT_EQ(folders.database_file(), (tmp / "in-process" / "data" / "invoices.db").string());
  EXPECT_EQ(folders.backups(), tmp / "in-process" / "backups");
  EXPECT_TRUE(fs::is_directory(tmp / "in-process" / "data" / "invoices"));
  set_app_data_dir_override(std::nullopt);
  EXPECT_EQ(get_app_data_dir(), tmp / "from-env");
  // Resolved once: a set already handed out keeps its folders.
  EXPECT_EQ(folders.app(), tmp / "in-process");
}

TEST(DataFolders, SubfolderCreatedOnceAndAgainAfterRemoval) {
  test::TempDir tmp;
  const DataFolders folders = DataFolders::moved_to(tmp.path());
  const auto first = folders.data("reports");
  test::write_file(fs::path(first) / "keep.txt", "x");
  EXPECT_EQ(folders.data("reports"), first);
  EXPECT_TRUE(fs::exists(fs::path(first) / "keep.txt"));
  // With the folder gone, the next call has to create it again, so remembering that it was once
  // made is not enough.
  fs::remove_all(first);
  EXPECT_EQ(folders.data("reports"), first);
  EXPECT_TRUE(fs::is_directory(first));
}

TEST(DataFolders, UncreatableFolderStillAnswersItsPath) {
  test::TempDir tmp;
  // A regular file where the application folder should be makes creating anything below it fail.
  test::write_file(tmp / "file", "not a folder");
  ScopedEnv env("NUBELIA_DATA_DIR", (tmp / "file").string());
  EXPECT_EQ(DataFolders::resolve().data("budgets"), (tmp / "file" / "data" / "budgets").string());
  EXPECT_FALSE(fs::exists(tmp / "file" / "data"));
}

#if defined(__linux__) && !defined(NUBELIA_DEVELOPMENT_RUN)
TEST(DataFolders, LinuxUsesTheXdgDataFolder) {
  test::TempDir tmp;
  ScopedEnv no_override("NUBELIA_DATA_DIR", std::nullopt);
  ScopedEnv home("HOME", tmp.path().string());
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(get_app_data_dir(), tmp / ".local" / "share" / "nubelia");
    const DataFolders folders = DataFolders::resolve();
    EXPECT_FALSE(folders.moved());
    EXPECT_EQ(folders.data("contracts"), (tmp / ".local" / "share" / "nubelia" / "data" / "contracts").string());
    // The backups lie under "Nubelia" and the data under "nubelia", which are two different
    // folders on a case-sensitive file system.
    EXPECT_EQ(folders.backups(), tmp / ".local" / "share" / "Nubelia" / "backups");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").string());
    EXPECT_EQ(get_app_data_dir(), tmp / "xdg" / "nubelia");
    EXPECT_FALSE(fs::exists(tmp / "xdg" / "nubelia"));
  }
  {
    // The XDG rules accept absolute paths alone, so a relative value counts as not set and the
    // folder under HOME is used.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(get_app_data_dir(), tmp / ".local" / "share" / "nubelia");
  }
  EXPECT_EQ(get_msix_package_family_name(), "");
}
#endif

}  // namespace
}  // namespace nubelia
