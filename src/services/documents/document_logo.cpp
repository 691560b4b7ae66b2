// Logo fitting for the invoice documents: read and decode (utils/image_file.h: regular
// image files only, never blocking), flatten onto white, shrink, JPEG.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "services/documents/document_html.h"
#include "services/documents/document_service.h"
#include "utils/image_file.h"
#include "utils/logging.h"

// Declarations only: the library's code is built once, in utils/image_file.cpp.
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

namespace nubelia {

namespace {

void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  auto* bytes = static_cast<unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

ImageFile read_logo_file(const std::string& path, bool keep_pixels) {
  ImageFile image = read_image_file(path, keep_pixels);
  // The document goes out without its logo; issuing never waits or fails for one.
  if (!image.ok() && image.error != ImageFileError::empty_path) {
    static auto log = get_logger("services.document_logo");
    log->warn("Logo left out of the document: {} is {} ({})", path, image_file_error_text(image.error), image.detail);
  }
  return image;
}

LogoImage fit_logo(const std::string& path, int box_width, int box_height) {
  LogoImage logo;
  ImageFile file = read_logo_file(path, true);
  if (!file.ok()) return logo;
  int w = file.width, h = file.height;
  const int channels = file.channels;
  ImagePixels decoded = std::move(file.pixels);

  // Transparent images (palette ones arrive expanded to RGBA) are laid onto white; a grey
  // image with alpha keeps its grey values and drops the alpha.
  const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
  int out_channels = channels;
  std::vector<unsigned char> image;
  const unsigned char* src = decoded.get();
  if (channels == 4) {
    out_channels = 3;
    image.resize(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
      const unsigned a = src[i * 4 + 3];
      for (int c = 0; c < 3; ++c)
        image[i * 3 + c] = static_cast<unsigned char>((src[i * 4 + c] * a + 255u * (255u - a) + 127u) / 255u);
    }
  } else if (channels == 2) {
    out_channels = 1;
    image.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) image[i] = src[i * 2];
  } else {
    image.assign(src, src + pixels * static_cast<size_t>(channels));
  }
  decoded.reset();

  const double scale = std::min(static_cast<double>(box_width) / w, static_cast<double>(box_height) / h);
  if (scale < 1.0) {
    const int nw = static_cast<int>(w * scale);
    const int nh = static_cast<int>(h * scale);
    if (nw <= 0 || nh <= 0) return logo;
    std::vector<unsigned char> resized(static_cast<size_t>(nw) * static_cast<size_t>(nh) *
                                       static_cast<size_t>(out_channels));
    if (!stbir_resize_uint8_generic(image.data(), w, h, 0, resized.data(), nw, nh, 0, out_channels,
                                    STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                    STBIR_COLORSPACE_SRGB, nullptr))
      return logo;
    image.swap(resized);
    w = nw;
    h = nh;
  }

  std::vector<unsigned char> jpeg;
  if (!stbi_write_jpg_to_func(append_bytes, &jpeg, w, h, out_channels, image.data(), 95) || jpeg.empty()) return logo;
  logo.data_uri = "data:image/jpeg;base64," + document_html::base64(jpeg.data(), jpeg.size());
  logo.width = w;
  logo.height = h;
  return logo;
}

}  // namespace nubelia
