/*
 * Finds the margin of the first CSS @page rule in an HTML text and turns it into four millimetre
 * values. The search works on the plain text without a CSS parser, then cuts the value at blanks
 * and has length_mm read each piece. One unreadable piece empties the result, so a caller gets
 * four sides or none.
 */
#include "services/documents/page_margins.h"

#include <cctype>
#include <charconv>
#include <string>
#include <vector>

namespace nubelia {
namespace {

// The cast matters: isspace is undefined for the negative values that bytes of accented letters
// take where char is signed.
bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One CSS length in millimetres.
std::optional<double> length_mm(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || value < 0) return std::nullopt;
  // What follows the number must be exactly a unit in lower case, so "5mm" passes and "5MM" does
  // not.
  const std::string_view unit = text.substr(static_cast<std::size_t>(end - text.data()));
  if (unit == "mm") return value;
  if (unit == "cm") return value * 10;
  if (unit == "in") return value * 25.4;
  // An inch is 72 points or 96 pixels: 36pt gives 12.7 mm.
  if (unit == "pt") return value * 25.4 / 72;
  if (unit == "px") return value * 25.4 / 96;
  if (unit.empty() && value == 0) return 0.0;
  return std::nullopt;
}

}  // namespace

std::optional<PageMargins> css_page_margins(std::string_view html) {
  const auto at = html.find("@page");
  if (at == std::string_view::npos) return std::nullopt;
  const auto open = html.find('{', at);
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = html.find('}', open);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view rule = html.substr(open + 1, close - open - 1);

  // The `margin` declaration itself, not `margin-top` and the like.
  std::size_t pos = 0;
  std::string_view value;
  while ((pos = rule.find("margin", pos)) != std::string_view::npos) {
    const bool starts = pos == 0 || rule[pos - 1] == ';' || space(rule[pos - 1]);
    std::size_t after = pos + 6;
    while (after < rule.size() && space(rule[after])) ++after;
    if (starts && after < rule.size() && rule[after] == ':') {
      const auto end = rule.find(';', after);
      value = rule.substr(after + 1, end == std::string_view::npos ? std::string_view::npos : end - after - 1);
      break;
    }
    pos += 6;
  }
  // Covers both a rule without the declaration and one with nothing after the colon.
  if (value.empty()) return std::nullopt;

  std::vector<double> sides;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && space(value[i])) ++i;
    if (i == value.size()) break;
    std::size_t j = i;
    while (j < value.size() && !space(value[j])) ++j;
    const auto mm = length_mm(value.substr(i, j - i));
    // A fifth length is refused before it is stored.
    if (!mm || sides.size() == 4) return std::nullopt;
    sides.push_back(*mm);
    i = j;
  }
  // CSS's shorthand: top, right, bottom, left, the missing ones taken from their opposite.
  switch (sides.size()) {
    case 1: return PageMargins{sides[0], sides[0], sides[0], sides[0]};
    case 2: return PageMargins{sides[0], sides[1], sides[0], sides[1]};
    case 3: return PageMargins{sides[0], sides[1], sides[2], sides[1]};
    case 4: return PageMargins{sides[0], sides[1], sides[2], sides[3]};
    default: return std::nullopt;
  }
}

}  // namespace nubelia
