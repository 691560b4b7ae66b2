/*
 * Turns an invoice into its AEAT verification URL and draws that URL as a QR code. The mode picks
 * the base URL, four invoice fields are appended form-encoded, libqrencode computes the modules,
 * and render_qr scales them into the pixel grid that encode_png packs through libpng. Nothing is
 * cached, so each URL reads the mode again. From base_url_for_mode on, the methods work from their
 * arguments alone.
 */
#include "services/verifactu/qr_service.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "services/verifactu/hash_service.h"
#include "utils/errors.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nubelia {

std::string QrService::resolve_mode() const {
  try {
    // Without a reader this stays a JSON null, which fails the string test and leaves the choice
    // to the flag.
    const Json mode = mode_ ? mode_() : Json();
    if (mode.is_string()) {
      const auto& text = mode.get_ref<const std::string&>();
      // The match is exact, so "Production" is not accepted and falls through to the flag.
      if (text == "production" || text == "preproduction" || text == "local_compliance") return text;
    }
  } catch (const std::exception&) {
    // An unreadable setting falls back to the hint below.
    log_swallowed(*get_logger("services.qr_service"), "Reading the VERI*FACTU mode");
  }
  return use_production ? "production" : "preproduction";
}

std::string QrService::base_url() const { return base_url_for_mode(resolve_mode()); }

std::string QrService::generate_qr_url(const Invoice& invoice) const {
  // Checked first because the next statement dereferences the issuer.
  if (!invoice.issuer) throw InvalidValueError("the invoice has no issuer");
  return verification_url(base_url(), invoice.issuer->nif, invoice.full_invoice_number(),
                          HashService::format_date(invoice.issue_date), HashService::importe_total_text(invoice));
}

QrImage QrService::generate_qr_image(const Invoice& invoice, int /*size*/) const {
  return render_qr(generate_qr_url(invoice));
}

std::vector<std::uint8_t> QrService::generate_qr_bytes(const Invoice& invoice, const std::string& format) const {
  // Rejects the format before any URL or image is built; "png" passes.
  if (to_upper_ascii(format) != "PNG") throw InvalidValueError("unknown image format: " + format);
  return encode_png(generate_qr_image(invoice));
}

std::vector<std::uint8_t> QrService::generate_document_qr_png(const Invoice& invoice) const {
  return encode_png(render_qr(generate_qr_url(invoice), kDocumentModulePixels));
}

std::string QrService::base_url_for_mode(const std::string& mode) {
  if (mode == "local_compliance") return kBaseUrlLocalCompliance;
  if (mode == "preproduction") return kBaseUrlPreproduction;
  return kBaseUrlProduction;
}

std::string QrService::form_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The unsigned type keeps bytes above 0x7F from becoming negative indexes into hex. An "ñ" in
  // UTF-8 is C3 B1 and gives "%C3%B1"; "A/1" gives "A%2F1".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string QrService::verification_url(const std::string& base, const std::string& nif, const std::string& numserie,
                                        const std::string& fecha, const std::string& importe) {
  std::string url = base + "?";
  const std::pair<const char*, const std::string*> params[] = {
      {"nif", &nif}, {"numserie", &numserie}, {"fecha", &fecha}, {"importe", &importe}};
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) url += '&';
    first = false;
    url += form_encode(key);
    url += '=';
    url += form_encode(*value);
  }
  return url;
}

QrImage QrService::render_qr(const std::string& text, int module_pixels) {
  if (module_pixels < 1) throw std::invalid_argument("QR modules must be at least one pixel");
  // Version 0 lets libqrencode choose the smallest symbol, and the final 1 keeps letter case. The
  // unique_ptr frees the code on every exit, exceptions included.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                       &QRcode_free);
  if (!code) {
    throw std::runtime_error(std::string("QR encoding failed: ") + std::strerror(errno));
  }
  QrImage img;
  img.version = code->version;
  const int modules = code->width;
  const int side_modules = modules + 2 * kBorderModules;
  // The border counts on both sides: 21 modules at 10 pixels give (21 + 8) * 10 = 290.
  img.side = side_modules * module_pixels;
  // Every pixel starts light, so the border needs no drawing.
  img.dark.assign(static_cast<size_t>(img.side) * img.side, false);
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      // Only the lowest bit holds the colour; libqrencode uses the others for the module's role.
      if (!(code->data[my * modules + mx] & 1)) continue;
      int px0 = (mx + kBorderModules) * module_pixels;
      int py0 = (my + kBorderModules) * module_pixels;
      for (int y = py0; y < py0 + module_pixels; ++y) {
        for (int x = px0; x < px0 + module_pixels; ++x) img.dark[static_cast<size_t>(y) * img.side + x] = true;
      }
    }
  }
  return img;
}

namespace {

void png_write_to_vector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// The bytes are already in the vector. A null callback would select libpng's default, which
// expects a FILE.
void png_no_flush(png_structp) {}

// Keeps the message, then jumps to the setjmp in encode_png, since libpng requires that an error
// handler never return.
void png_fail(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message ? message : "unknown error";
  png_longjmp(png, 1);
}

void png_quiet_warning(png_structp, png_const_charp) {}

}  // namespace

std::vector<std::uint8_t> QrService::encode_png(const QrImage& image) {
  // is_dark does not check its index, so the grid must match the side exactly.
  if (image.side <= 0 || image.dark.size() != static_cast<size_t>(image.side) * image.side) {
    throw std::invalid_argument("QR image has no pixels");
  }
  std::vector<std::uint8_t> out;
  std::string error;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, png_fail, png_quiet_warning);
  if (!png) throw std::runtime_error("PNG writer could not start");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw std::runtime_error("PNG writer could not start");
  }
  // Packed rows: 1 bit per pixel, white = 1.
  const size_t row_bytes = (static_cast<size_t>(image.side) + 7) / 8;
  // Rounded up to whole bytes: 290 pixels take 37. Created before setjmp, so a jump back skips no
  // destructor.
  std::vector<png_byte> row(row_bytes);
  // A libpng error below resumes here with a nonzero result.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("PNG writing failed: " + error);
  }
  png_set_write_fn(png, &out, png_write_to_vector, png_no_flush);
  png_set_IHDR(png, info, image.side, image.side, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.side; ++y) {
    // Only light pixels set bits, so the previous row's must be cleared.
    std::fill(row.begin(), row.end(), png_byte{0});
    for (int x = 0; x < image.side; ++x) {
      // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
      if (!image.is_dark(x, y)) row[static_cast<size_t>(x) / 8] |= static_cast<png_byte>(0x80 >> (x % 8));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace nubelia
