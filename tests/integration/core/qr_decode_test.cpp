// The PNG of a verification QR code, read back by an outside decoder (zbarimg).
#include <gtest/gtest.h>

#include "services/qr_service.h"
#include "support/test_support.h"

using namespace nubelia;
using nubelia::test::TempDir;

namespace {

std::string decode_png(const std::vector<std::uint8_t>& png) {
  auto zbarimg = nubelia::test::which("zbarimg");
  if (!zbarimg) {
    ADD_FAILURE() << "zbarimg is not installed (Debian package zbar-tools, scripts/install-deps.sh)";
    return {};
  }
  TempDir dir;
  auto path = dir / "qr.png";
  nubelia::test::write_file(path, std::string(png.begin(), png.end()));
  auto res = nubelia::test::run_process({*zbarimg, "--raw", "-q", "-Sbinary", path.string()});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  std::string out = res.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST(QrRoundTrip, DecodedUrlMatchesByteForByte) {
  struct Case {
    const char* nif;
    const char* numserie;
    const char* importe;
  } cases[] = {
      {"B12345678", "F1-2026-000001", "121.00"},
      {"B12345678", "A/2026/7", "121.00"},
      {"B12345678", "R&D 2026 7", "10.50"},
      {" B12345678", "SERIE \xC3\x91-000003", "0.00"},
      {"B12345678", "R1-2026-000001", "-121.00"},
  };
  for (const auto& c : cases) {
    for (const char* mode : {"production", "preproduction", "local_compliance"}) {
      std::string url =
          QRService::verification_url(QRService::base_url_for_mode(mode), c.nif, c.numserie, "15-01-2026", c.importe);
      EXPECT_EQ(decode_png(QRService::encode_png(QRService::render_qr(url))), url) << url;
    }
  }
}
