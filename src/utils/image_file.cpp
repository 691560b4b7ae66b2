#include "utils/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The image library's code is built here, once for the application. The decoder reads
// only the kinds accepted below and never opens files itself.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
// Its SSE2 code does not compile at -O0 with g++ 12 (Debug builds); the scalar path is
// fast enough for a logo.
#define STBI_NO_SIMD
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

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

ImageFile refused(ImageFile& out, ImageFileError error, std::string detail) {
  out.error = error;
  out.detail = std::move(detail);
  out.bytes.clear();
  out.media_type.clear();
  out.pixels.reset();
  return std::move(out);
}

ImageFileError open_error(int err) {
  return err == ENOENT || err == ENOTDIR ? ImageFileError::not_found : ImageFileError::unreadable;
}

}  // namespace

void ImagePixelsFree::operator()(unsigned char* pixels) const { stbi_image_free(pixels); }

std::string sniff_image_type(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.size() >= magic.size() && b.substr(0, magic.size()) == magic; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("BM")) return "image/bmp";
  return "";
}

const char* image_file_error_text(ImageFileError error) {
  switch (error) {
    case ImageFileError::none: return "no error";
    case ImageFileError::empty_path: return "no path";
    case ImageFileError::not_found: return "not found";
    case ImageFileError::not_a_regular_file: return "not a regular file";
    case ImageFileError::too_large: return "too large";
    case ImageFileError::not_an_image: return "not an image";
    case ImageFileError::unreadable: return "unreadable";
  }
  return "unknown";
}

ImageFile read_image_file(const std::string& path, bool keep_pixels, std::uintmax_t max_bytes) {
  ImageFile out;
  if (path.empty()) return refused(out, ImageFileError::empty_path, "no path given");

  // A look by name first, so that a device or FIFO is not even opened (opening some
  // devices has effects of its own).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refused(out, open_error(errno), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refused(out, ImageFileError::not_a_regular_file, "not a regular file");

  // Without blocking: the name may have become a FIFO since the look above; the opened
  // descriptor is what counts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refused(out, open_error(errno), std::strerror(errno));
  Descriptor file(fd);
  if (::fstat(file.get(), &st) != 0) return refused(out, ImageFileError::unreadable, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refused(out, ImageFileError::not_a_regular_file, "not a regular file");
  out.size = static_cast<std::uintmax_t>(st.st_size);
  if (out.size > max_bytes) return refused(out, ImageFileError::too_large, std::to_string(out.size) + " bytes");

  // One byte past the size seen: a file that grows meanwhile is noticed, never read on.
  std::string bytes(static_cast<size_t>(out.size) + 1, '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refused(out, ImageFileError::unreadable, std::strerror(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > out.size) return refused(out, ImageFileError::unreadable, "the file grew while it was read");
  bytes.resize(have);
  out.size = have;

  out.media_type = sniff_image_type(bytes);
  if (out.media_type.empty()) return refused(out, ImageFileError::not_an_image, "no image signature");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(data, length, &w, &h, &channels) || w <= 0 || h <= 0)
    return refused(out, ImageFileError::not_an_image, "unreadable image header");
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kMaxImagePixels)
    return refused(out, ImageFileError::too_large, std::to_string(w) + "x" + std::to_string(h) + " pixels");
  ImagePixels pixels(stbi_load_from_memory(data, length, &w, &h, &channels, 0));
  if (!pixels || w <= 0 || h <= 0) return refused(out, ImageFileError::not_an_image, "the picture does not decode");

  out.width = w;
  out.height = h;
  out.channels = channels;
  if (keep_pixels) out.pixels = std::move(pixels);
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace nubelia
