#include "utils/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace nubelia {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

RegularFile refused(RegularFile& out, RegularFileError error, std::string detail) {
  out.error = error;
  out.detail = std::move(detail);
  out.bytes.clear();
  return std::move(out);
}

RegularFileError open_error(int err) {
  return err == ENOENT || err == ENOTDIR ? RegularFileError::not_found : RegularFileError::unreadable;
}

}  // namespace

const char* regular_file_error_text(RegularFileError error) {
  switch (error) {
    case RegularFileError::none: return "no error";
    case RegularFileError::empty_path: return "no path";
    case RegularFileError::not_found: return "not found";
    case RegularFileError::not_a_regular_file: return "not a regular file";
    case RegularFileError::too_large: return "too large";
    case RegularFileError::unreadable: return "unreadable";
  }
  return "unknown";
}

RegularFile read_regular_file(const std::string& path, std::uintmax_t max_bytes) {
  RegularFile out;
  if (path.empty()) return refused(out, RegularFileError::empty_path, "no path given");

  // A look by name first, so that a device or FIFO is not even opened (opening some
  // devices has effects of its own).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refused(out, open_error(errno), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refused(out, RegularFileError::not_a_regular_file, "not a regular file");

  // Without blocking: the name may have become a FIFO since the look above; the opened
  // descriptor is what counts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refused(out, open_error(errno), std::strerror(errno));
  Descriptor file(fd);
  if (::fstat(file.get(), &st) != 0) return refused(out, RegularFileError::unreadable, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refused(out, RegularFileError::not_a_regular_file, "not a regular file");
  out.size = static_cast<std::uintmax_t>(st.st_size);
  if (out.size > max_bytes) return refused(out, RegularFileError::too_large, std::to_string(out.size) + " bytes");

  // One byte past the size seen: a file that grows meanwhile is noticed, never read on.
  std::string bytes(static_cast<size_t>(out.size) + 1, '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refused(out, RegularFileError::unreadable, std::strerror(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > out.size) return refused(out, RegularFileError::unreadable, "the file grew while it was read");
  bytes.resize(have);
  out.size = have;
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace nubelia
