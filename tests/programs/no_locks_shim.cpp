// Preloaded into the application by a test: a file system that offers no locks, as some
// network and FUSE file systems are, where every flock answers ENOLCK.
#include <cerrno>

extern "C" int flock(int, int) {
  errno = ENOLCK;
  return -1;
}
