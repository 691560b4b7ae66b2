// The read connections a thread keeps on the store between look-ups: the file alone holds
// the store after every write (a byte copy of it is the store), idle ones close on their own
// and whenever the file is taken exclusively, none reads a file that was put in its place,
// and no two threads ever use one at once.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>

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

IssuerData issuer(int i) {
  IssuerData data;
  data.nif = "B1234567" + std::to_string(i);
  data.name = "Issuer " + std::to_string(i);
  return data;
}

// A store file of `issuers` issuers at `path`, closed.
void make_store(const fs::path& path, int issuers) {
  StorageService store(path.string());
  for (int i = 0; i < issuers; ++i) store.issuers().save_issuer(issuer(i));
}

// The issuers the bare file holds, read as a copy of its bytes would be (no log).
std::int64_t issuers_in_file_alone(const fs::path& path) {
  SQLite::Database db(immutable_file_uri(path), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
  return db.execAndGet("SELECT count(*) FROM issuers").getInt64();
}

std::uintmax_t log_size(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path.string() + "-wal", ec);
  return ec ? 0 : size;
}

TEST(ConnectionPool, AfterEveryWriteTheFileAloneHoldsTheStoreWhileReadConnectionsStayOpen) {
  struct Case {
    const char* what;
    std::function<void(StorageService&, int)> write;
  } cases[] = {
      {"a transaction", [](StorageService& s, int i) { s.issuers().save_issuer(issuer(i)); }},
      {"a row batch",
       [](StorageService& s, int i) {
         ProductData product;
         product.code = "P" + std::to_string(i);
         product.name = "Product " + std::to_string(i);
         product.price = 10.0;
         RowBatch rows = s.products().batch();
         s.products().save_product(rows, product);
         rows.commit();
         s.issuers().save_issuer(issuer(i));
       }},
      // A reader of another thread still in use when the write commits: the log is emptied
      // when that reader is given back.
      {"beside a read in use",
       [](StorageService& s, int i) {
         std::atomic<bool> reading{false};
         std::atomic<bool> written{false};
         std::thread reader([&] {
           auto db = s.database().pooled();
           db->execAndGet("SELECT count(*) FROM issuers");
           reading = true;
           while (!written) std::this_thread::yield();
         });
         while (!reading) std::this_thread::yield();
         s.issuers().save_issuer(issuer(i));
         written = true;
         reader.join();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path live = dir / "invoices.db";
    StorageService store(live.string());
    for (int i = 1; i <= 3; ++i) {
      // A look-up leaves this thread's read connection open on the file.
      ASSERT_EQ(store.issuers().get_issuer_count(), i - 1);
      ASSERT_GT(handles_on(live).on_path, 0);
      c.write(store, i);
      EXPECT_EQ(log_size(live), 0u);
      EXPECT_EQ(issuers_in_file_alone(live), i);
    }
  }
}

// Emptying the log flushes the whole file, which on a store just copied waits for every page
// of the copy: the start-up sequence's own writes (an added column) wait in the log while
// the first reads answer, until the start-up thread empties it or a write does.
TEST(ConnectionPool, TheStartUpsOwnWritesWaitInTheLogUntilTheStartUpThreadOrAWrite) {
  struct Case {
    const char* what;
    std::function<void(StorageService&)> release;
    int issuers_after;  // once one more is saved
  } cases[] = {
      {"the start-up thread", [](StorageService& s) { EXPECT_TRUE(s.database().finish_upgrades()); }, 2},
      {"a write", [](StorageService& s) { s.issuers().save_issuer(issuer(7)); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path live = dir / "invoices.db";
    make_store(live, 1);
    {
      SQLite::Database raw(live.string(), SQLite::OPEN_READWRITE);
      raw.exec("DROP INDEX idx_invoice_irpf_day");
      raw.exec("ALTER TABLE invoices DROP COLUMN irpf_withheld");
    }
    ASSERT_EQ(log_size(live), 0u);
    const auto column_in_file_alone = [&live] {
      SQLite::Database db(immutable_file_uri(live), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
      return db.execAndGet("SELECT COUNT(*) FROM pragma_table_info('invoices') WHERE name = 'irpf_withheld'").getInt();
    };
    Database::forget_schema_state(live.string());
    {
      StorageService store(live.string());
      // Reads on a kept connection and on one of their own, each the only one open.
      EXPECT_EQ(store.issuers().get_issuer_count(), 1);
      EXPECT_EQ(store.statistics().get_irpf_statistics(2026, 3).irpf_invoice_count, 0);
      Database::release_file(live.string());
      EXPECT_GT(log_size(live), 0u);
      EXPECT_EQ(column_in_file_alone(), 0);
      {
        // The file with its log holds the added column.
        auto db = store.database().connect();
        EXPECT_EQ(
            db.execAndGet("SELECT COUNT(*) FROM pragma_table_info('invoices') WHERE name = 'irpf_withheld'").getInt(),
            1);
      }
      c.release(store);
      EXPECT_EQ(log_size(live), 0u);
      EXPECT_EQ(column_in_file_alone(), 1);
      // Reads empty the log again after a later write.
      store.issuers().save_issuer(issuer(8));
      EXPECT_EQ(log_size(live), 0u);
      EXPECT_EQ(issuers_in_file_alone(live), c.issuers_after);
    }
  }
}

TEST(ConnectionPool, AnIdleReadConnectionClosesOnItsOwnAndWhenTheFileIsTaken) {
  TempDir dir;
  const fs::path live = dir / "invoices.db";
  make_store(live, 1);
  StorageService store(live.string());
  ASSERT_EQ(store.issuers().get_issuer_count(), 1);
  ASSERT_GT(handles_on(live).on_path, 0);
  {
    auto held = Database::lock_exclusive(live.string(), std::chrono::milliseconds(1000));
    EXPECT_EQ(handles_on(live).on_path, 0);
  }
  ASSERT_EQ(store.issuers().get_issuer_count(), 1);
  ASSERT_GT(handles_on(live).on_path, 0);
  Database::release_file(live.string());
  EXPECT_EQ(handles_on(live).on_path, 0);

  // Left alone, the file is closed within a few idle periods.
  ASSERT_EQ(store.issuers().get_issuer_count(), 1);
  const auto deadline = std::chrono::steady_clock::now() + 10 * PooledConnection::kIdleClose;
  while (handles_on(live).on_path > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(handles_on(live).on_path, 0);
}

TEST(ConnectionPool, ABorrowedConnectionHoldsTheFileLikeAnyConnection) {
  TempDir dir;
  const std::string path = (dir / "invoices.db").string();
  Database db(path);
  {
    auto borrowed = db.pooled();
    EXPECT_THROW(Database::lock_exclusive(path, std::chrono::milliseconds(20)), StoreError);
  }
  EXPECT_TRUE(Database::lock_exclusive(path, std::chrono::milliseconds(20)).owns_lock());
}

// A restore, import or split puts another file at the path under the exclusive lock, by
// rename or over the same file; another program may rename one into place at any time.
TEST(ConnectionPool, ALookUpAfterTheFileWasReplacedReadsTheNewFile) {
  struct Case {
    const char* what;
    bool under_exclusive_lock;
    bool in_place;  // the new content written over the same file (same inode)
  } cases[] = {
      {"renamed into place under the exclusive lock", true, false},
      {"written over the same file under the exclusive lock", true, true},
      {"renamed into place by another program", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path live = dir / "invoices.db";
    const fs::path other = dir / "other.db";
    make_store(other, 2);
    StorageService store(live.string());
    ASSERT_EQ(store.issuers().get_issuer_count(), 0);
    ASSERT_GT(handles_on(live).on_path, 0);
    struct stat before {};
    ASSERT_EQ(::stat(live.c_str(), &before), 0);
    {
      std::optional<ExclusiveAccess> held;
      if (c.under_exclusive_lock) held = Database::lock_exclusive(live.string(), std::chrono::milliseconds(1000));
      remove_database_side_files(live);
      if (c.in_place) {
        fs::copy_file(other, live, fs::copy_options::overwrite_existing);
      } else {
        ASSERT_EQ(std::rename(other.c_str(), live.c_str()), 0);
      }
    }
    struct stat after {};
    ASSERT_EQ(::stat(live.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino == before.st_ino, c.in_place);
    EXPECT_EQ(store.issuers().get_issuer_count(), 2);
    EXPECT_EQ(store.issuers().get_all_issuers().size(), 2u);
    // Nothing of this process still reads the file that was replaced.
    EXPECT_EQ(handles_on(live).on_removed, 0);
  }
}

TEST(ConnectionPool, EachThreadReadsOnItsOwnConnectionAndKeepsIt) {
  TempDir dir;
  const fs::path live = dir / "invoices.db";
  make_store(live, 3);
  Database db(live.string());
  constexpr int kThreads = 8;
  constexpr int kLookUps = 200;
  std::mutex mutex;
  std::set<sqlite3*> in_use;
  std::vector<std::set<sqlite3*>> used(kThreads);
  int shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLookUps; ++i) {
        auto reader = db.pooled();
        sqlite3* handle = reader->getHandle();
        {
          std::lock_guard guard(mutex);
          if (!in_use.insert(handle).second) ++shared;
          used[t].insert(handle);
        }
        reader->execAndGet("SELECT count(*) FROM issuers");
        std::lock_guard guard(mutex);
        in_use.erase(handle);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared, 0);
  // Without writes or replacements each thread opened the file once (an idle period could
  // pass on a loaded machine: at most a second time).
  for (int t = 0; t < kThreads; ++t) EXPECT_LE(used[t].size(), 2u) << "thread " << t;
}

}  // namespace
}  // namespace nubelia
