#include "utils/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace nubelia {

FileLock::FileLock(const std::filesystem::path& path, bool wait) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open the lock file " + path.string());
  // flock locks belong to the open file, so two handles in one process exclude each other
  // the same way two processes do (fcntl record locks would not).
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    locked_ = true;
  } else if (wait || errno != EWOULDBLOCK) {
    int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "cannot lock " + path.string());
  }
}

FileLock::~FileLock() {
  // Closing the last handle releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace nubelia
