// Logo fitting for the invoice documents.
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include "services/documents/document_service.h"
#include "services/documents/invoice_document_fixtures.h"
#include "support/app_data_support.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// A logo whose URI lacks the JPEG prefix leaves this at its defaults, so w == 0 means nothing was
// decoded.
struct Decoded {
  int w = 0, h = 0, channels = 0;
  std::vector<unsigned char> pixels;
};

// Decodes the URI back into pixels so the tests measure the embedded image itself, not just the
// size that fit_logo reports.
Decoded decode_logo(const LogoImage& logo) {
  const std::string prefix = "data:image/jpeg;base64,";
  Decoded d;
  if (logo.data_uri.rfind(prefix, 0) != 0) return d;
  auto bytes = unbase64(logo.data_uri.substr(prefix.size()));
  // Asking stb for 3 channels gives packed RGB whatever the file stores, and the w * h * 3 copy
  // below relies on that; channels still receives the file's own count.
  unsigned char* px = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &d.w, &d.h, &d.channels, 3);
  if (px) d.pixels.assign(px, px + static_cast<size_t>(d.w) * d.h * 3);
  stbi_image_free(px);
  return d;
}

}  // namespace

// The cases imply a box of 180 by 80 with one scale for both sides. 360x80 is halved to 180x40,
// 90x400 is limited by its height to 18x80, and 1000x10 scales by 0.18 to a height of 1.8, which
// is cut to 1.
TEST(InvoiceLogo, ShrinksToTheBoxNeverEnlarges) {
  TempDir dir;
  struct Case {
    int w, h, ew, eh;
  } cases[] = {{360, 80, 180, 40}, {100, 50, 100, 50}, {1000, 10, 180, 1}, {90, 400, 18, 80}};
  for (const auto& c : cases) {
    const auto path = dir / ("logo" + std::to_string(c.w) + ".png");
    write_png(path, c.w, c.h, 2, std::vector<unsigned char>(static_cast<size_t>(c.w) * c.h * 3, 40));
    const auto logo = fit_logo(path.string());
    EXPECT_EQ(logo.width, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(logo.height, c.eh) << c.w << "x" << c.h;
    const auto d = decode_logo(logo);
    EXPECT_EQ(d.w, c.ew);
    EXPECT_EQ(d.h, c.eh);
  }
}

// JPEG has no alpha channel, so transparent pixels have to be blended onto white; dropping the
// alpha alone would leave these black. The limits of 250, 230 and 30 leave room for JPEG loss.
TEST(InvoiceLogo, TransparencyBecomesWhite) {
  TempDir dir;
  // Palette image: entry 0 fully transparent black, entry 1 opaque red; left half transparent.
  std::vector<unsigned char> idx(40 * 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) idx[static_cast<size_t>(y) * 40 + x] = x < 20 ? 0 : 1;
  write_png(dir / "pal.png", 40, 20, 3, idx, {0, 0, 0, 255, 0, 0}, {0});
  // RGBA image: every pixel transparent black.
  write_png(dir / "rgba.png", 10, 10, 6, std::vector<unsigned char>(400, 0));
  for (const char* name : {"pal.png", "rgba.png"}) {
    const auto d = decode_logo(fit_logo((dir / name).string()));
    ASSERT_EQ(d.w * d.h * 3, static_cast<int>(d.pixels.size())) << name;
    // A failed decode would pass the size check above as 0 == 0, so the width is checked before
    // pixels are indexed.
    ASSERT_GT(d.w, 0) << name;
    for (int c = 0; c < 3; ++c) EXPECT_GE(d.pixels[static_cast<size_t>(c)], 250) << name << " is not white";
  }
  const auto pal = decode_logo(fit_logo((dir / "pal.png").string()));
  // Row 10, column 35 lies in the red half, well away from the edge at column 20. The index
  // assumes the 40x20 image was not scaled.
  const size_t right = (10 * 40 + 35) * 3;
  EXPECT_GE(pal.pixels[right], 230);
  EXPECT_LE(pal.pixels[right + 1], 30);
}

TEST(InvoiceLogo, UnusableLogosAreLeftOut) {
  ScopedAppDataDir settings;
  TempDir dir;
  write_file(dir / "broken.png", "not an image");
  // Covers a missing file, a folder and a file that is not an image; for each, the invoice context
  // is still built, just without a logo.
  for (auto path : {(dir / "missing.png").string(), dir.path().string(), (dir / "broken.png").string()}) {
    EXPECT_TRUE(fit_logo(path).data_uri.empty()) << path;
    InvoiceFields f = document_invoice();
    f.logo_path = path;
    const auto ctx = DocumentService().prepare_context(Invoice(f), "es");
    EXPECT_TRUE(ctx.logo_data.empty());
    EXPECT_EQ(ctx.logo_width, 0);
  }
  write_png(dir / "ok.png", 360, 80, 2, std::vector<unsigned char>(360 * 80 * 3, 90));
  InvoiceFields f = document_invoice();
  f.logo_path = (dir / "ok.png").string();
  for (const char* tpl : {"default", "modern", "elegant"}) {
    const auto html = DocumentService().generate_html(Invoice(f), "es", tpl);
    EXPECT_NE(html.find("<img src=\"data:image/jpeg;base64,"), std::string::npos) << tpl;
    EXPECT_NE(html.find("width=\"180\" height=\"40\">"), std::string::npos) << tpl;
  }
}
