/*
 * Builds the sample data shared by the invoice document tests. One helper assembles a complete
 * invoice from fixed party data, with lines and type chosen by the caller; another turns Base64
 * text back into bytes; the last encodes raw pixels as a PNG and saves it. The helpers keep no
 * state, so they can be called in any order.
 */
#pragma once
// Invoices and images for the invoice document tests.
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <date/date.h>

#include "models/invoice.h"
#include "support/test_support.h"

namespace nubelia::test {

// Series, number, date and parties are fixed because tests compare printed text literally, for
// example "A-7" and "05/03/2025". Changing a value here breaks those comparisons.
inline Invoice document_invoice(std::vector<InvoiceItem> items = {{"Consultoría", 1, 1000.0, 21.0}},
                                std::string type = "F1") {
  using namespace date;
  InvoiceFields f;
  f.invoice_series = "A";
  f.invoice_number = "7";
  f.issue_date = DateTime(local_days{2025_y / 3 / 5} + std::chrono::hours(9) + std::chrono::minutes(30));
  Issuer issuer;
  issuer.name = "Taller Ruiz";
  issuer.nif = "B12345674";
  issuer.address = "Calle Mayor 1, Madrid";
  f.issuer = issuer;
  Recipient recipient;
  recipient.name = "Cliente Uno";
  recipient.nif = "12345678Z";
  recipient.address = "Avda. Sol 2, Sevilla";
  f.recipient = recipient;
  f.items = std::move(items);
  f.invoice_type = std::move(type);
  return Invoice(f);
}

inline std::vector<unsigned char> unbase64(const std::string& text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped per trailing '='.
  // "QQ==" reports 3 bytes, and removing 2 leaves 1.
  size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A PNG file written chunk by chunk: colour type 2 (RGB), 6 (RGBA) or 3 (palette, one byte
// per pixel, with `palette` RGB triples and `alpha` of the palette entries).
inline void write_png(const std::filesystem::path& path, int w, int h, int colour_type,
                      const std::vector<unsigned char>& pixels, const std::vector<unsigned char>& palette = {},
                      const std::vector<unsigned char>& alpha = {}) {
  const int channels = colour_type == 6 ? 4 : colour_type == 2 ? 3 : 1;
  std::string out("\x89PNG\r\n\x1a\n", 8);
  // Appends length, type, data and CRC to the file. The CRC covers the type and the data but not
  // the length.
  auto chunk = [&](const char* type, const std::string& data) {
    auto be = [&](uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
    };
    be(static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  std::string ihdr;
  for (uint32_t v : {static_cast<uint32_t>(w), static_cast<uint32_t>(h)})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xff);
  ihdr += std::string{8, static_cast<char>(colour_type), 0, 0, 0};
  chunk("IHDR", ihdr);
  if (!palette.empty()) chunk("PLTE", std::string(palette.begin(), palette.end()));
  if (!alpha.empty()) chunk("tRNS", std::string(alpha.begin(), alpha.end()));
  std::string raw;
  for (int y = 0; y < h; ++y) {
    // Each row starts with a filter byte, and 0 means unfiltered pixels. A 40 by 20 RGB picture
    // gives 20 rows of 1 + 120 bytes, so `pixels` must hold 2400 bytes.
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(pixels.data()) + static_cast<size_t>(y) * w * channels,
               static_cast<size_t>(w) * channels);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  // compress() has put the real length in size, so the unused end of the worst-case buffer is cut
  // off.
  z.resize(size);
  chunk("IDAT", z);
  chunk("IEND", "");
  write_file(path, out);
}

}  // namespace nubelia::test
