// The store's pooled connections: a borrowed one holds the file like any connection, and
// none outlives the file it was opened on, whether the file is replaced under the exclusive
// lock (restore, import, split) or put in place by another program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "services/storage/database.h"
#include "services/storage/database_file.h"
#include "services/storage/storage_service.h"
#include "services/storage/store_error.h"
#include "support/test_support.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Descriptors of this process open on `path`, or on a file removed from it (" (deleted)").
struct Handles {
  int on_path = 0;
  int on_removed = 0;
};
Handles handles_on(const fs::path& path) {
  Handles found;
  const std::string name = fs::absolute(path).string();
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec) continue;
    if (target == name) ++found.on_path;
    if (target == name + " (deleted)") ++found.on_removed;
  }
  return found;
}

// A store file of `issuers` issuers at `path`, closed.
void make_store(const fs::path& path, int issuers) {
  StorageService store(path.string());
  for (int i = 0; i < issuers; ++i) {
    IssuerData issuer;
    issuer.nif = "B1234567" + std::to_string(i);
    issuer.name = "Issuer " + std::to_string(i);
    store.issuers().save_issuer(issuer);
  }
}

TEST(ConnectionPool, ABorrowedConnectionHoldsTheFileAndAnIdleOneDoesNot) {
  TempDir dir;
  const std::string path = (dir / "invoices.db").string();
  Database db(path);
  {
    auto borrowed = db.pooled();
    EXPECT_THROW(Database::lock_exclusive(path, std::chrono::milliseconds(20)), StoreError);
  }
  EXPECT_TRUE(Database::lock_exclusive(path, std::chrono::milliseconds(20)).owns_lock());
}

TEST(ConnectionPool, NoConnectionOutlivesTheFileItWasOpenedOn) {
  struct Case {
    const char* what;
    bool under_exclusive_lock;
  } cases[] = {{"replaced under the exclusive lock", true}, {"put in place by another program", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path live = dir / "invoices.db";
    const fs::path other = dir / "other.db";
    make_store(other, 2);
    StorageService store(live.string());
    // A look-up leaves its connection idle in the pool, open on the file.
    ASSERT_EQ(store.issuers().get_issuer_count(), 0);
    ASSERT_GT(handles_on(live).on_path, 0);
    {
      std::optional<ExclusiveAccess> held;
      if (c.under_exclusive_lock) {
        held = Database::lock_exclusive(live.string(), std::chrono::milliseconds(1000));
        // Taking the file closed every idle connection on it.
        EXPECT_EQ(handles_on(live).on_path, 0);
      }
      remove_database_side_files(live);
      ASSERT_EQ(std::rename(other.c_str(), live.c_str()), 0);
    }
    EXPECT_EQ(store.issuers().get_issuer_count(), 2);
    // Nothing of this process still reads the file that was replaced.
    EXPECT_EQ(handles_on(live).on_removed, 0);
  }
}

}  // namespace
}  // namespace nubelia
