// The PNG of a verification QR code, read back by an outside decoder (zbarimg).
#include <gtest/gtest.h>

#include "utils/errors.h"

#include "config/secure_config.h"
#include "services/verifactu/qr_service.h"
#include "support/app_data_support.h"
#include "support/test_support.h"

using namespace nubelia;
using nubelia::test::TempDir;

namespace {

// Writes the picture to a temporary file and returns the text that zbarimg reads from it. A
// missing tool fails the test and does not skip it.
std::string decode_png(const std::vector<std::uint8_t>& png) {
  auto zbarimg = nubelia::test::which("zbarimg");
  if (!zbarimg) {
    ADD_FAILURE() << "zbarimg is not installed (Debian package zbar-tools, scripts/install-deps.sh)";
    return {};
  }
  TempDir dir;
  auto path = dir / "qr.png";
  nubelia::test::write_file(path, std::string(png.begin(), png.end()));
  // With --raw the output has no symbol type in front of the data, and with -Sbinary the bytes
  // come out without character set conversion, which the non-ASCII series needs.
  auto res = nubelia::test::run_process({*zbarimg, "--raw", "-q", "-Sbinary", path.string()});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  std::string out = res.out;
  // One line end is removed, since it belongs to the tool's output and not to the code.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

// Each number is tried in all three modes, fifteen codes in total, with a slash, an ampersand, a
// leading space, a non-ASCII letter and a negative amount among them.
TEST(QrRoundTrip, DecodedUrlMatchesByteForByte) {
  struct Case {
    const char* nif;
    const char* numserie;
    const char* importe;
  } cases[] = {
      {"B12345678", "F1-2026-000001", "121.00"},  {"B12345678", "A/2026/7", "121.00"},
      {"B12345678", "R&D 2026 7", "10.50"},       {" B12345678", "SERIE \xC3\x91-000003", "0.00"},
      {"B12345678", "R1-2026-000001", "-121.00"},
  };
  for (const auto& c : cases) {
    for (const char* mode : {"production", "preproduction", "local_compliance"}) {
      std::string url =
          QrService::verification_url(QrService::base_url_for_mode(mode), c.nif, c.numserie, "15-01-2026", c.importe);
      EXPECT_EQ(decode_png(QrService::encode_png(QrService::render_qr(url))), url) << url;
    }
  }
}

TEST(QrRoundTrip, InvoicePngCarriesItsUrl) {
  using namespace std::chrono;
  // The amounts include 21% tax, so 2 x 50.00 gives 121.00 and 1 x 10.00 gives 12.10. Series and
  // number are joined by a hyphen and then escaped: "R&D 2026" with "7" becomes R%26D+2026-7.
  struct Case {
    const char* nif;
    const char* series;
    const char* number;
    double quantity;
    double unit_price;
    const char* expected_query;
  } cases[] = {
      {"B12345678", "F1-2026", "000001", 1, 100.0,
       "?nif=B12345678&numserie=F1-2026-000001&fecha=15-01-2026&importe=121.00"},
      {"B12345678", "A/2026", "7", 2, 50.0, "?nif=B12345678&numserie=A%2F2026-7&fecha=15-01-2026&importe=121.00"},
      {"B12345678", "R&D 2026", "7", 1, 10.0, "?nif=B12345678&numserie=R%26D+2026-7&fecha=15-01-2026&importe=12.10"},
      {" B12345678", "\xC3\x91", "3", 1, 1.0, "?nif=+B12345678&numserie=%C3%91-3&fecha=15-01-2026&importe=1.21"},
      {"B12345678", "R1-2026", "000001", -1, 100.0,
       "?nif=B12345678&numserie=R1-2026-000001&fecha=15-01-2026&importe=-121.00"},
  };
  nubelia::test::ScopedAppDataDir app;
  // This setting is what makes the URLs below start with the preproduction address.
  nubelia::test::write_file(app.settings_file(), R"({"verifactu_mode": "preproduction"})");
  QrService qr(true,
               setting_reader(std::make_shared<const SecureConfig>("secure_config.json", nullptr), "verifactu_mode"));
  for (const auto& c : cases) {
    Issuer issuer;
    issuer.nif = c.nif;
    // The issue time is 23:59 local, so any shift to a later clock would turn the expected
    // 15-01-2026 into the 16th.
    Invoice inv({.invoice_number = c.number,
                 .invoice_series = c.series,
                 .issue_date = DateTime(LocalDateTime{date::local_days{date::year{2026} / 1 / 15}.time_since_epoch() +
                                                      hours(23) + minutes(59)}),
                 .issuer = issuer,
                 .items = {InvoiceItem{.description = "x", .quantity = c.quantity, .unit_price = c.unit_price}}});
    std::string url = qr.generate_qr_url(inv);
    EXPECT_EQ(url, std::string(QrService::kBaseUrlPreproduction) + c.expected_query);
    auto png = qr.generate_qr_bytes(inv);
    EXPECT_EQ(decode_png(png), url);
    auto image = qr.generate_qr_image(inv, 999);
    EXPECT_EQ(QrService::encode_png(image), png);  // the size argument changes nothing
    // The layouts' smaller picture of the same code reads the same.
    const auto document_png = qr.generate_document_qr_png(inv);
    EXPECT_EQ(decode_png(document_png), url);
    ASSERT_GT(document_png.size(), 24u);
    // A PNG starts with 8 signature bytes, then the IHDR length and type take 4 each, so the width
    // is the big-endian number in bytes 16 to 19.
    const int width = (document_png[16] << 24) | (document_png[17] << 16) | (document_png[18] << 8) | document_png[19];
    // Dividing the side by the module size gives the number of modules across, which is then
    // scaled by the smaller module size.
    EXPECT_EQ(width, image.side / QrService::kModulePixels * QrService::kDocumentModulePixels);
  }
  Issuer issuer;
  issuer.nif = "B1";
  Invoice inv({.invoice_number = "1", .issuer = issuer});
  // An unsupported format throws, while "png" is accepted in lower case.
  EXPECT_THROW(qr.generate_qr_bytes(inv, "BMP"), InvalidValueError);
  EXPECT_FALSE(qr.generate_qr_bytes(inv, "png").empty());
}
