#include "utils/numbers.h"

#include "utils/money.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace nubelia {

std::string format_fixed(double value, int decimals) { return decimal_fixed_text(value, decimals); }

std::string format_2f(double value) { return decimal_fixed_text(value, 2); }

// Amounts that fit in cents go through the integer route; the text route takes the rest.
// A value within a millionth of a euro of whole cents (a sum of amounts) is those cents:
// its decimal digits lie nowhere near a half cent.
double round2(double value) {
  if (!std::isfinite(value)) return value;
  if (std::fabs(value) < 1e9) {
    const double scaled = value * 100.0, cents = std::nearbyint(scaled);
    if (std::fabs(scaled - cents) < 1e-4) return cents == 0 ? 0.0 : cents / 100.0;
  }
  if (std::fabs(value) < 1e15) return Money::from_euros(value).to_double();
  return std::strtod(decimal_fixed_text(value, 2).c_str(), nullptr);
}

std::string shortest_double_text(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string quantity_text(double value) {
  if (!std::isfinite(value)) return shortest_double_text(value);
  // Whole quantities as before; a fraction in its shortest fixed form, which reads back as
  // the stored value, so 0.5 never prints as "1" nor 1.234567 as "1.23457".
  if (value == std::trunc(value)) return format_fixed(value, 0);
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (res.ec != std::errc()) return shortest_double_text(value);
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
