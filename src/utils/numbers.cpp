#include "utils/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace nubelia {

std::string format_fixed(double value, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string text(buf);
  // A value that rounds to zero prints without a sign.
  if (!text.empty() && text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) {
    text.erase(0, 1);
  }
  return text;
}

std::string format_2f(double value) { return format_fixed(value, 2); }

namespace {

// The text route, for the values the arithmetic below does not take.
double round2_by_text(double value) {
  if (!std::isfinite(value)) return value;
  return std::strtod(format_2f(value).c_str(), nullptr);
}

}  // namespace

// The same answer as parsing format_2f's text back, without the text. The magnitude times
// 100 is split into the rounded product and its exact remainder (fma), so the rounding of
// the exact value to whole cents, ties to even, is decided without error; the cents over
// 100 is then one correctly rounded division, the double strtod would read from the text.
// Above 1e11 the text route stays (the cents would no longer be exact in a double's
// fraction with room to spare).
double round2(double value) {
  const double magnitude = std::fabs(value);
  if (!(magnitude < 1e11)) return round2_by_text(value);
  const double scaled = magnitude * 100.0;
  const double remainder = std::fma(magnitude, 100.0, -scaled);  // magnitude * 100 == scaled + remainder
  double cents = std::floor(scaled);
  // (scaled - cents) is exact, and so is subtracting the half from it whenever the sum can
  // reach the half at all.
  const double over_half = (scaled - cents) - 0.5;
  if (over_half > -remainder || (over_half == -remainder && std::fmod(cents, 2.0) != 0.0)) cents += 1.0;
  if (cents == 0.0) return 0.0;  // "-0.00" prints as "0.00"
  const double rounded = cents / 100.0;
  return value < 0 ? -rounded : rounded;
}

std::string shortest_double_text(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::optional<double> parse_number(std::string_view text, bool decimal_comma) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  if (b == e) return std::nullopt;
  std::string s(text.substr(b, e - b));
  if (decimal_comma && s.find('.') == std::string::npos) {
    auto comma = s.find(',');
    if (comma != std::string::npos && s.find(',', comma + 1) == std::string::npos) s[comma] = '.';
  }
  const char* first = s.data();
  if (*first == '+') ++first;
  double v = 0;
  auto res = std::from_chars(first, s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace nubelia
