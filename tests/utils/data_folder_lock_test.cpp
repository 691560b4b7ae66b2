// One process per data folder: a second process is refused while the first holds the
// folder, and a holder killed with SIGKILL does not block the next one.
#include "utils/data_folder_lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_support.h"

namespace nubelia {
namespace {

namespace fs = std::filesystem;

// A child process that takes the folder, says so through a pipe and waits to be killed.
class Holder {
 public:
  explicit Holder(const fs::path& folder) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      try {
        auto hold = DataFolderLock::take(folder);
        const char ok = 'y';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
        for (;;) ::pause();
      } catch (...) {
        ::_exit(3);
      }
    }
    ::close(ready[1]);
    char got = 0;
    EXPECT_EQ(::read(ready[0], &got, 1), 1) << "the holder did not take the folder";
    ::close(ready[0]);
  }
  ~Holder() { kill(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

TEST(DataFolderLock, HoldsInOneProcessAreShared) {
  test::TempDir dir;
  const fs::path folder = dir / "data";
  EXPECT_FALSE(DataFolderLock::held_here(folder));
  auto first = DataFolderLock::take(folder);
  auto second = DataFolderLock::take(folder / ".." / "data");
  EXPECT_EQ(first, second);
  EXPECT_TRUE(DataFolderLock::held_here(folder));
  EXPECT_TRUE(fs::exists(folder / kDataFolderLockName));
  first.reset();
  second.reset();
  EXPECT_FALSE(DataFolderLock::held_here(folder));
  // Released for good: it can be taken again at once.
  EXPECT_NO_THROW(DataFolderLock::take(folder));
}

TEST(DataFolderLock, AnotherProcessIsRefusedUntilTheHolderIsKilled) {
  test::TempDir dir;
  const fs::path folder = dir / "data";
  Holder holder(folder);
  try {
    DataFolderLock::take(folder, std::chrono::milliseconds(300));
    ADD_FAILURE() << "the folder was taken while another process held it";
  } catch (const DataFolderInUse& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(fs::weakly_canonical(folder).string()), std::string::npos) << text;
    EXPECT_NE(text.find("process " + std::to_string(holder.pid())), std::string::npos) << text;
    EXPECT_FALSE(DataFolderLock::held_here(folder));
  }
  // Killed without a chance to clean up: the lock file stays, the lock does not.
  holder.kill();
  ASSERT_TRUE(fs::exists(folder / kDataFolderLockName));
  EXPECT_NO_THROW(DataFolderLock::take(folder));
}

TEST(DataFolderLock, AWaitingStartGetsTheFolderWhenTheHolderEnds) {
  test::TempDir dir;
  const fs::path folder = dir / "data";
  Holder holder(folder);
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.kill();
  });
  EXPECT_NO_THROW(DataFolderLock::take(folder, std::chrono::seconds(20)));
  ender.join();
}

}  // namespace
}  // namespace nubelia
