// The margins read from a document's @page rule, which the web-view renderer prints with.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "services/documents/page_margins.h"

namespace nubelia {
namespace {

// One value sets all four sides, two set vertical then horizontal, and three set top, horizontal
// and bottom, so 1in 2mm 3mm gives 25.4, 2, 3 and 2. A zero needs no unit. One unusable value
// drops the whole rule, and margin-top alone does not count as a margin.
TEST(PageMargins, ReadsTheShorthandInEveryUnitTheLayoutsUse) {
  struct Case {
    std::string css;
    std::optional<PageMargins> margins;
  };
  // Millimetres per unit: an inch is 25.4 mm, 72 points or 96 CSS pixels, so 72pt and 96px both
  // come to 25.4.
  const double pt = 25.4 / 72, px = 25.4 / 96;
  const std::vector<Case> cases = {
      {"@page { size: A4; margin: 1cm; }", PageMargins{10, 10, 10, 10}},
      {"@page { size: A4; margin: 1.2cm; }", PageMargins{12, 12, 12, 12}},
      {"@page { size: 80mm 297mm; margin: 3mm; }", PageMargins{3, 3, 3, 3}},
      {"@page { size: A4 landscape; margin: 12mm 15mm 15mm 15mm; }", PageMargins{12, 15, 15, 15}},
      {"@page{margin:10mm 20mm}", PageMargins{10, 20, 10, 20}},
      {"@page { margin: 1in 2mm 3mm }", PageMargins{25.4, 2, 3, 2}},
      {"@page { margin: 72pt 96px 0 0; }", PageMargins{72 * pt, 96 * px, 0, 0}},
      {"@page { margin-top: 5mm; margin: 4mm; }", PageMargins{4, 4, 4, 4}},
      // No rule, no margin in it, or a value the renderer cannot take: the renderer's own.
      {"<style>body { margin: 1cm; }</style>", std::nullopt},
      {"@page { size: A4; }", std::nullopt},
      {"@page { margin-top: 5mm; }", std::nullopt},
      {"@page { margin: auto; }", std::nullopt},
      {"@page { margin: 5%; }", std::nullopt},
      {"@page { margin: -1mm; }", std::nullopt},
      {"@page { margin: 1mm 2mm 3mm 4mm 5mm; }", std::nullopt},
      {"@page { margin: 1mm", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = css_page_margins("<html><head><style>" + c.css + "</style></head><body></body></html>");
    // Must stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.margins.has_value()) << c.css;
    if (!got) continue;
    // The tolerance absorbs floating-point error from converting units to millimetres.
    EXPECT_NEAR(got->top_mm, c.margins->top_mm, 1e-9) << c.css;
    EXPECT_NEAR(got->right_mm, c.margins->right_mm, 1e-9) << c.css;
    EXPECT_NEAR(got->bottom_mm, c.margins->bottom_mm, 1e-9) << c.css;
    EXPECT_NEAR(got->left_mm, c.margins->left_mm, 1e-9) << c.css;
  }
}

}  // namespace
}  // namespace nubelia
