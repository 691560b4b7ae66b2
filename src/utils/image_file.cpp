/*
 * Reads an image from disk and hands it back only once it has been decoded. read_image_file gets
 * the bytes from read_regular_file, checks signature, header and pixel count, then decodes; a
 * failing step goes through refused, which turns the partly filled result into an error. The order
 * matters: the header gives the dimensions before the decoder allocates room for the picture.
 */
#include "utils/image_file.h"

#include <utility>

#include "utils/regular_file.h"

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

// Empties what earlier steps filled in but keeps size for the caller. Width, height and channels
// are set after the last check, so they are still 0 here. The result is moved out because
// ImageFile owns its pixels and cannot be copied.
ImageFile refused(ImageFile& out, ImageFileError error, std::string detail) {
  out.error = error;
  out.detail = std::move(detail);
  out.bytes.clear();
  out.media_type.clear();
  out.pixels.reset();
  return std::move(out);
}

ImageFileError image_error(RegularFileError error) {
  switch (error) {
    case RegularFileError::none: return ImageFileError::none;
    case RegularFileError::empty_path: return ImageFileError::empty_path;
    case RegularFileError::not_found: return ImageFileError::not_found;
    case RegularFileError::not_a_regular_file: return ImageFileError::not_a_regular_file;
    case RegularFileError::too_large: return ImageFileError::too_large;
    case RegularFileError::unreadable: return ImageFileError::unreadable;
  }
  // Reached only by a value outside the enumeration.
  return ImageFileError::unreadable;
}

}  // namespace

// The pixels come from stb_image's allocator and must go back through its own release function,
// not delete.
void ImagePixelsFree::operator()(unsigned char* pixels) const { stbi_image_free(pixels); }

std::string sniff_image_type(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.size() >= magic.size() && b.substr(0, magic.size()) == magic; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // Two letters are weak evidence: a text starting with "BM" passes here and is left to the header
  // check in read_image_file.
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
  RegularFile file = read_regular_file(path, max_bytes);
  out.size = file.size;
  if (!file.ok()) return refused(out, image_error(file.error), std::move(file.detail));
  const std::string& bytes = file.bytes;

  out.media_type = sniff_image_type(bytes);
  if (out.media_type.empty()) return refused(out, ImageFileError::not_an_image, "no image signature");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(data, length, &w, &h, &channels) || w <= 0 || h <= 0)
    return refused(out, ImageFileError::not_an_image, "unreadable image header");
  // Multiplied in 64 bits because 50000 x 50000 would overflow an int. 8000 x 5000 is exactly the
  // cap and passes; 8000 x 5001 is refused.
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kMaxImagePixels)
    return refused(out, ImageFileError::too_large, std::to_string(w) + "x" + std::to_string(h) + " pixels");
  // The final 0 asks for the channels as stored. Decoding runs even without keep_pixels, since it
  // is the proof that the picture is whole; unwanted pixels are freed on return.
  ImagePixels pixels(stbi_load_from_memory(data, length, &w, &h, &channels, 0));
  if (!pixels || w <= 0 || h <= 0) return refused(out, ImageFileError::not_an_image, "the picture does not decode");

  out.width = w;
  out.height = h;
  out.channels = channels;
  if (keep_pixels) out.pixels = std::move(pixels);
  // Moved last, because bytes and data refer to this buffer until decoding is done.
  out.bytes = std::move(file.bytes);
  return out;
}

}  // namespace nubelia
