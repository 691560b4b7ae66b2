// A full disk reads the same whichever layer met it, and only a full disk does.
#include "utils/disk_space.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/small_disk.h"
#include "support/test_support.h"
#include "utils/atomic_file.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;

std::exception_ptr errno_error(int err) {
  return std::make_exception_ptr(std::system_error(err, std::generic_category(), "cannot write"));
}

bool no_space(const std::exception_ptr& failure, const fs::path& folder) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return is_no_space(e, folder);
  }
}

// The folder of the message is the one the caller names, on a disk with room here.
TEST(DiskSpace, EachLayersFullDiskIsOneAndNothingElseIs) {
  test::TempDir dir;
  const fs::path folder = dir.path();
  struct Row {
    const char* what;
    std::exception_ptr failure;
    bool full;
  };
  const std::vector<Row> rows = {
      {"ENOSPC", errno_error(ENOSPC), true},
      {"EDQUOT", errno_error(EDQUOT), true},
      {"filesystem copy",
       std::make_exception_ptr(fs::filesystem_error("cannot copy file", folder, folder,
                                                    std::make_error_code(std::errc::no_space_on_device))),
       true},
      {"SQLite", std::make_exception_ptr(SQLite::Exception("database or disk is full", SQLITE_FULL)), true},
      {"SQLite's text passed on by the store", std::make_exception_ptr(std::runtime_error("database or disk is full")),
       true},
      {"input/output error with room on the disk", errno_error(EIO), false},
      {"SQLite's input/output error with room on the disk",
       std::make_exception_ptr(std::runtime_error("disk I/O error")), false},
      {"permission", errno_error(EACCES), false},
      {"read-only file system", errno_error(EROFS), false},
      {"SQLite busy", std::make_exception_ptr(SQLite::Exception("database is locked", SQLITE_BUSY)), false},
      {"plain failure", std::make_exception_ptr(std::runtime_error("no such table")), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(no_space(row.failure, folder), row.full);
    try {
      std::rethrow_exception(row.failure);
    } catch (const std::exception& e) {
      EXPECT_EQ(failure_text(e, folder), row.full ? no_space_message(folder) : std::string(e.what()));
    }
  }
  EXPECT_EQ(no_space_message("/srv/data"), "No space left on the disk holding /srv/data");
}

// Some file systems answer a copy onto a full disk with a plain input/output error; with
// the disk really full that is a full disk too, named by its folder.
TEST(DiskSpace, InputOutputErrorOnAFullDiskIsAFullDisk) {
  test::TempDir dir;
  test::SmallDisk disk(dir / "disk", 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const fs::path folder = disk.folder() / "not yet made";
  disk.fill();
  EXPECT_TRUE(low_on_space(folder));
  EXPECT_TRUE(no_space(errno_error(EIO), folder));
  EXPECT_TRUE(no_space(std::make_exception_ptr(std::runtime_error("disk I/O error")), folder));
  // A real write onto it fails as the helper expects.
  try {
    write_file_atomically(disk.folder() / "more", std::string(1 << 16, 'x'));
    ADD_FAILURE() << "the write went through";
  } catch (const std::exception& e) {
    EXPECT_EQ(failure_text(e, disk.folder()), no_space_message(disk.folder())) << e.what();
  }
  // SQLite on the full disk.
  try {
    SQLite::Database db((disk.folder() / "x.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE t (b BLOB); INSERT INTO t VALUES (zeroblob(200000))");
    ADD_FAILURE() << "SQLite wrote on a full disk";
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_no_space(e, disk.folder())) << e.what();
  }
  disk.drain();
  EXPECT_FALSE(no_space(errno_error(EIO), folder));
}

}  // namespace
}  // namespace nubelia
