#pragma once
// AEAT verification QR code: the URL of AEAT's checking service for one invoice, and that
// URL drawn as a QR code (error correction M, 10 px modules, 4 px in the HTML layouts,
// 4-module border, 1-bit PNG).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/setting_reader.h"
#include "models/invoice.h"

namespace nubelia {

// A QR code drawn as pixels: side x side, row by row, true = dark.
struct QrImage {
  int version = 0;
  int side = 0;
  std::vector<bool> dark;

  bool is_dark(int x, int y) const { return dark[static_cast<size_t>(y) * side + x]; }
};

class QrService {
 public:
  // `mode` reads the "verifactu_mode" setting; `production` decides the host only when
  // there is no reader or the setting is missing, unreadable or not one of the three modes.
  explicit QrService(bool production = false, SettingReader mode = {})
      : use_production(production), mode_(std::move(mode)) {}

  // The mode of this call, read afresh through the reader: "production", "preproduction"
  // or "local_compliance". Never fails.
  std::string resolve_mode() const;
  // The base URL of the current mode.
  std::string base_url() const;

  // The invoice's verification URL for the current mode: issuer NIF and full number as
  // the invoice holds them, issue date "DD-MM-YYYY", AEAT total ".2f" (fingerprint rules).
  std::string generate_qr_url(const Invoice& invoice) const;
  // The URL as a QR image; `size` is accepted for callers and changes nothing.
  QrImage generate_qr_image(const Invoice& invoice, int size = 200) const;
  // The image file's bytes; "PNG" (any letter case) is the one format written.
  std::vector<std::uint8_t> generate_qr_bytes(const Invoice& invoice, const std::string& format = "PNG") const;
  // The PNG the HTML layouts embed: the same code with kDocumentModulePixels modules.
  std::vector<std::uint8_t> generate_document_qr_png(const Invoice& invoice) const;

  bool use_production = false;

  // AEAT's published hosts: production and the pre-production (test) host.
  static constexpr const char* kBaseUrlProduction = "https://www2.agenciatributaria.gob.es/wlpl/TIKE-CONT/ValidarQR";
  static constexpr const char* kBaseUrlPreproduction = "https://prewww2.aeat.es/wlpl/TIKE-CONT/ValidarQR";
  static constexpr const char* kBaseUrlLocalCompliance =
      "https://www2.agenciatributaria.gob.es/wlpl/TIKE-CONT/ValidarQRNoVerifactu";

  static constexpr int kModulePixels = 10;
  // The HTML layouts print the symbol 35 mm square (some 41 mm with its border); 4 px
  // modules give the image some 220 px, about 140 pixels an inch there, plenty for a
  // reader. Chromium's print to PDF takes markedly longer for the 10 px image (some 570 px
  // square) and shows no more of it.
  static constexpr int kDocumentModulePixels = 4;
  static constexpr int kBorderModules = 4;

  // The base URL of a mode: "local_compliance", "preproduction", anything else production.
  static std::string base_url_for_mode(const std::string& mode);

  // application/x-www-form-urlencoded form of one key or value: UTF-8 bytes, letters,
  // digits and "_.-~" unchanged, space as "+", every other byte as %XX (upper case).
  static std::string form_encode(std::string_view text);

  // base?nif=..&numserie=..&fecha=..&importe=.. with every key and value form-encoded.
  static std::string verification_url(const std::string& base, const std::string& nif, const std::string& numserie,
                                      const std::string& fecha, const std::string& importe);

  // The text as a QR code of level M in the smallest version that holds it, each module
  // `module_pixels` square.
  static QrImage render_qr(const std::string& text, int module_pixels = kModulePixels);

  // The image as a 1-bit grey-scale PNG file, black on white.
  static std::vector<std::uint8_t> encode_png(const QrImage& image);

 private:
  SettingReader mode_;
};

}  // namespace nubelia
