/*
 * Mounts a size-limited tmpfs and drives it into fault states with one filler file and with
 * remounts; a refused mount is recorded rather than thrown, so callers check for it first, or the
 * filler would grow on the file system underneath.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nubelia::test {
namespace fs = std::filesystem;

namespace {

std::string options(std::uintmax_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0700"; }

}  // namespace

SmallDisk::SmallDisk(fs::path folder, std::uintmax_t bytes)
    : folder_(std::move(folder)), filler_(folder_ / ".filler"), bytes_(bytes) {
  fs::create_directories(folder_);
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options(bytes_).c_str()) == 0) {
    mounted_ = true;
  } else {
    why_not_ = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
  }
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH lets the unmount go ahead even while a program still has files open below the
  // folder.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
  const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the filler: " + std::string(std::strerror(errno)));
  const std::vector<char> block(64 * 1024, '\0');
  // A failed write halves the request, so the last free bytes are taken too: 65536, 32768 and so
  // on down to 1, then 0, which ends the loop.
  for (std::size_t size = block.size(); size > 0;) {
    const ssize_t n = ::write(fd, block.data(), size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) size /= 2;  // the last pages, down to a byte
  }
  ::close(fd);
}

void SmallDisk::drain() {
  std::error_code ec;
  fs::remove(filler_, ec);
}

void SmallDisk::set_read_only(bool read_only) {
  // MS_REMOUNT without MS_RDONLY clears the read-only state.
  const unsigned long flags = read_only ? MS_REMOUNT | MS_RDONLY : MS_REMOUNT;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::mount("tmpfs", folder_.c_str(), "tmpfs", flags, options(bytes_).c_str()) != 0) {
    if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("remounting failed: " + std::string(std::strerror(errno)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace nubelia::test
