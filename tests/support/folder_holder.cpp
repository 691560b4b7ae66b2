/*
 * Forks a child that takes the folder and holds it until killed, with one byte through a pipe
 * telling the parent so. If the child fails first, its exit closes the pipe, so took() returns
 * false early instead of waiting out its time.
 */
#include "support/folder_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "utils/data_folder_lock.h"

namespace nubelia::test {

Holder::Holder(const std::filesystem::path& folder, std::chrono::milliseconds wait, const std::function<void()>& before,
               const std::function<void()>& then, bool awaited) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    try {
      if (before) before();
      auto hold = DataFolderLock::take(folder, wait);
      if (then) then();
      const char ok = 'y';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
      // The loop never leaves this scope, so `hold` lives until the kill; pause() alone returns
      // after a handled signal.
      for (;;) ::pause();
    } catch (...) {
      ::_exit(3);
    }
  }
  ::close(ready[1]);
  ready_ = ready[0];
  if (awaited) {
    EXPECT_TRUE(took(std::chrono::seconds(20))) << "the holder did not take the folder";
  }
}

Holder::~Holder() {
  kill();
  ::close(ready_);
}

bool Holder::took(std::chrono::milliseconds within) {
  if (got_) return true;
  pollfd p{ready_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
  char got = 0;
  got_ = ::read(ready_, &got, 1) == 1 && got == 'y';
  return got_;
}

// The guard matters because kill(0) would signal the whole process group. Waiting for the child
// means its descriptors are closed on return.
void Holder::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
}

bool locked_elsewhere(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  // This open is separate from any other, so even a flock held by this same process conflicts.
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

}  // namespace nubelia::test
