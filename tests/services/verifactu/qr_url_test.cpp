/*
 * Checks the verification address put into an invoice's QR code, the image drawn from it and the
 * mode that selects its base. Field values are form-encoded into a fixed query order, the text is
 * rendered as square modules with a light border, and the result is packed as a PNG. The mode
 * tests write or set verifactu_mode in a temporary settings store and read it through a setting
 * reader. That folder has to exist before the settings object is created.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "config/secure_config.h"
#include "services/verifactu/qr_service.h"
#include "support/app_data_support.h"

using namespace nubelia;

TEST(QrUrl, FormEncoding) {
  // A blank becomes a plus sign, so a real plus has to become %2B to stay distinguishable. UTF-8
  // text is escaped byte by byte, which turns one N tilde into %C3%91.
  struct Case {
    const char* raw;
    const char* encoded;
  } cases[] = {
      {"F1-2026-000001", "F1-2026-000001"},
      {"A/2026 7", "A%2F2026+7"},
      {"a&b=c+d", "a%26b%3Dc%2Bd"},
      {"\xC3\x91", "%C3%91"},
      {"_.-~", "_.-~"},
      {" B1", "+B1"},
      {"-121.00", "-121.00"},
      {"%:?#", "%25%3A%3F%23"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QrService::form_encode(c.raw), c.encoded) << c.raw;
}

TEST(QrUrl, QueryOrderAndBase) {
  EXPECT_EQ(QrService::verification_url(QrService::base_url_for_mode("preproduction"), "B12345678", "F1-2026-000001",
                                        "15-01-2026", "121.00"),
            "https://prewww2.aeat.es/wlpl/TIKE-CONT/ValidarQR"
            "?nif=B12345678&numserie=F1-2026-000001&fecha=15-01-2026&importe=121.00");
  EXPECT_EQ(QrService::base_url_for_mode("production"),
            "https://www2.agenciatributaria.gob.es/wlpl/TIKE-CONT/ValidarQR");
  EXPECT_EQ(QrService::base_url_for_mode("local_compliance"),
            "https://www2.agenciatributaria.gob.es/wlpl/TIKE-CONT/ValidarQRNoVerifactu");
}

TEST(QrImageShape, ModulesBorderAndVersion) {
  auto img = QrService::render_qr(
      "https://prewww2.aeat.es/wlpl/TIKE-CONT/ValidarQR?nif=B1&numserie=1&fecha=01-01-2026&importe=1.00");
  // A version v code has 17 + 4v modules per side, and four light modules on each edge add 8.
  // Version 1 would give 21 + 8 = 29 modules, or 290 pixels at 10 pixels each.
  EXPECT_EQ(img.side, (17 + 4 * img.version + 8) * 10);
  // The border is light; the finder pattern's corner module is dark and 10 px wide.
  for (int i = 0; i < img.side; ++i) {
    // Four border modules of 10 pixels cover pixels 0 to 39, so 39 is the last light row and
    // column, and the code itself starts at 40.
    EXPECT_FALSE(img.is_dark(i, 39));
    EXPECT_FALSE(img.is_dark(39, i));
  }
  EXPECT_TRUE(img.is_dark(40, 40));
  EXPECT_TRUE(img.is_dark(49, 49));

  // Smaller modules: the same code, each module scaled down.
  auto small = QrService::render_qr(
      "https://prewww2.aeat.es/wlpl/TIKE-CONT/ValidarQR?nif=B1&numserie=1&fecha=01-01-2026&importe=1.00", 4);
  EXPECT_EQ(small.version, img.version);
  // The loop below maps small pixels onto the large image, so the sizes must agree before it runs.
  ASSERT_EQ(small.side * 10, img.side * 4);
  // Integer division finds the module and the multiplication gives its first pixel in the large
  // image: x = 7 is in module 1, which starts at pixel 10.
  for (int y = 0; y < small.side; ++y)
    for (int x = 0; x < small.side; ++x)
      ASSERT_EQ(small.is_dark(x, y), img.is_dark(x / 4 * 10, y / 4 * 10)) << x << "," << y;
  EXPECT_THROW(QrService::render_qr("x", 0), std::invalid_argument);

  // More content needs more modules, so the version is chosen from the text length and the side
  // grows with it.
  auto longer = QrService::render_qr(std::string(300, 'x'));
  EXPECT_GT(longer.version, img.version);
  EXPECT_EQ(longer.side, (17 + 4 * longer.version + 8) * 10);
}

TEST(QrImageShape, PngHeader) {
  auto img = QrService::render_qr("hello");
  auto png = QrService::encode_png(img);
  // The 8-byte signature and the 25-byte IHDR chunk make 33 bytes, which the fixed positions read
  // below depend on.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  // PNG stores integers with the highest byte first. The width starts at byte 16, after the
  // signature, the chunk length and the chunk type.
  auto be32 = [&](size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
  EXPECT_EQ(be32(16), img.side);  // width
  EXPECT_EQ(be32(20), img.side);  // height
  EXPECT_EQ(png[24], 1);          // bit depth
  EXPECT_EQ(png[25], 0);          // grey scale
}

namespace {

void write_mode(const nubelia::test::ScopedAppDataDir& dir, const std::string& json) {
  nubelia::test::write_file(dir.settings_file(), json);
}

}  // namespace

TEST(QrMode, SettingDecidesAndHintIsTheFallback) {
  // A usable mode wins over the hint. With "disabled", a value of the wrong type, a missing key,
  // broken JSON or no file, a true hint gives production and a false one preproduction.
  struct Case {
    const char* settings;  // file content; nullptr: no file
    bool hint;
    const char* base;
  } cases[] = {
      {R"({"verifactu_mode": "local_compliance"})", false, QrService::kBaseUrlLocalCompliance},
      {R"({"verifactu_mode": "local_compliance"})", true, QrService::kBaseUrlLocalCompliance},
      {R"({"verifactu_mode": "preproduction"})", true, QrService::kBaseUrlPreproduction},
      {R"({"verifactu_mode": "production"})", false, QrService::kBaseUrlProduction},
      {R"({"verifactu_mode": "disabled"})", true, QrService::kBaseUrlProduction},
      {R"({"verifactu_mode": "disabled"})", false, QrService::kBaseUrlPreproduction},
      {R"({"verifactu_mode": 3})", false, QrService::kBaseUrlPreproduction},
      {R"({})", true, QrService::kBaseUrlProduction},
      {"not json at all", false, QrService::kBaseUrlPreproduction},
      {nullptr, true, QrService::kBaseUrlProduction},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's settings file from being read by the next, above
    // all by the case that has no file.
    nubelia::test::ScopedAppDataDir dir;
    if (c.settings) write_mode(dir, c.settings);
    auto settings = std::make_shared<const SecureConfig>("secure_config.json", nullptr);
    EXPECT_EQ(QrService(c.hint, setting_reader(settings, "verifactu_mode")).base_url(), c.base)
        << (c.settings ? c.settings : "<no file>") << " hint " << c.hint;
  }
}

// The service must ask the reader on each call: a mode remembered from construction or from the
// first call would miss the second change.
TEST(QrMode, ModeChangeSeenByTheNextCall) {
  nubelia::test::ScopedAppDataDir dir;
  auto settings = std::make_shared<SecureConfig>("secure_config.json", nullptr);
  QrService qr(true, setting_reader(settings, "verifactu_mode"));
  settings->set("verifactu_mode", "preproduction");
  EXPECT_EQ(qr.resolve_mode(), "preproduction");
  settings->set("verifactu_mode", "local_compliance");
  EXPECT_EQ(qr.resolve_mode(), "local_compliance");
}
