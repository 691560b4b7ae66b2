#pragma once
// Reading an image file whose path comes from outside (the page, an invoice form, a
// setting). Only a regular file is read (links are followed first), opened without
// blocking so that a FIFO or a device cannot stall the caller, up to a size cap; it is
// accepted only when its first bytes are a PNG, JPEG, GIF or BMP signature and the picture
// decodes. The kind of image comes from the bytes, never from the file's name.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nubelia {

// The largest image file read. A logo larger than this is not a logo; the cap also bounds
// the preview that crosses the page bridge as a data URL.
inline constexpr std::uintmax_t kMaxImageFileBytes = 5 * 1024 * 1024;
// The largest picture decoded (width times height): a small file may claim huge dimensions.
inline constexpr std::uint64_t kMaxImagePixels = 40'000'000;

enum class ImageFileError {
  none,
  empty_path,
  not_found,
  not_a_regular_file,  // a folder, FIFO, socket or device (after following links)
  too_large,           // over the byte cap, or over the pixel cap
  not_an_image,        // no known signature, or it does not decode
  unreadable,          // open or read failed (permissions, I/O)
};

struct ImagePixelsFree {
  void operator()(unsigned char* pixels) const;
};
using ImagePixels = std::unique_ptr<unsigned char, ImagePixelsFree>;

struct ImageFile {
  ImageFileError error = ImageFileError::none;
  std::string detail;       // what went wrong, for the log
  std::uintmax_t size = 0;  // the file's size in bytes, once known
  std::string bytes;        // the file's content (empty on a refusal)
  std::string media_type;   // "image/png", "image/jpeg", "image/gif" or "image/bmp"
  int width = 0, height = 0;
  int channels = 0;    // of `pixels`: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  ImagePixels pixels;  // the decoded picture, when it was asked for

  bool ok() const { return error == ImageFileError::none; }
};

// Reads and checks the image at `path`. With `keep_pixels` the decoded picture is kept
// in `pixels` (as stored: 1 to 4 channels), so callers that scale it decode only once.
// Never throws for anything about the file; every refusal is in `error` and `detail`.
ImageFile read_image_file(const std::string& path, bool keep_pixels = false,
                          std::uintmax_t max_bytes = kMaxImageFileBytes);

// The media type of an image by its first bytes: "image/png", "image/jpeg", "image/gif",
// "image/bmp", or "" for anything else.
std::string sniff_image_type(std::string_view bytes);

// A short English word for the log: "not a regular file", "too large", ...
const char* image_file_error_text(ImageFileError error);

}  // namespace nubelia
