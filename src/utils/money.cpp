#include "utils/money.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "utils/errors.h"

namespace nubelia {
namespace {

using Wide = __int128;

// value = mantissa x 10^exponent, read from the shortest text of the double: the digits
// it was written with, not its binary expansion.
struct Scaled {
  std::int64_t mantissa = 0;
  int exponent = 0;
};

// The shortest text's sign, significant digits (no leading zeros; "0" for zero) and the
// power of ten of the last digit.
struct Digits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

Digits digits_of(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  Digits out;
  const char* p = buf;
  if (p < res.ptr && *p == '-') {
    out.negative = true;
    ++p;
  }
  int fraction_digits = 0;
  bool in_fraction = false;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p == '.') {
      in_fraction = true;
      continue;
    }
    if (in_fraction) ++fraction_digits;
    if (out.digits.empty() && *p == '0') continue;
    out.digits.push_back(*p);
  }
  int exp = 0;
  if (p < res.ptr && *p == 'e') std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp);
  out.exponent = exp - fraction_digits;
  if (out.digits.empty()) {
    out.digits = "0";
    out.exponent = 0;
    out.negative = false;
  }
  return out;
}

Scaled scaled_of(double value) {
  if (!std::isfinite(value)) throw InvalidValueError("amount is not a finite number");
  // The common case without text: the fewest decimals k (up to 6) whose decimal reads back
  // as this double. Below 1e9 a double's spacing is under 1e-6, so that decimal is the one
  // its shortest text writes.
  static constexpr double kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  if (std::fabs(value) < 1e9) {
    for (int k = 0; k <= 6; ++k) {
      const double m = std::nearbyint(value * kPowers[k]);
      if (m / kPowers[k] == value) return Scaled{static_cast<std::int64_t>(m), -k};
    }
  }
  const Digits d = digits_of(value);
  Scaled s;
  for (char c : d.digits) s.mantissa = s.mantissa * 10 + (c - '0');  // at most 17 digits
  if (d.negative) s.mantissa = -s.mantissa;
  s.exponent = d.exponent;
  return s;
}

Wide pow10(int n) {
  Wide p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

// Cents of m x 10^exponent, rounded once, half away from zero.
std::int64_t round_cents(Wide m, int exponent) {
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  Wide cents;
  if (exponent >= 0) {
    if (exponent > 18) {
      if (m != 0) throw InvalidValueError("amount out of range");
      return 0;
    }
    const Wide p = pow10(exponent);
    if ((m < 0 ? -m : m) > kMax / p) throw InvalidValueError("amount out of range");
    cents = m * p;
  } else {
    if (-exponent > 38) return 0;  // |m| < 10^36: far below half a cent
    const Wide p = pow10(-exponent);
    cents = m / p;
    const Wide r = m % p;
    const Wide magnitude = r < 0 ? -r : r;
    if (magnitude >= p - magnitude) cents += (m < 0 ? -1 : 1);
  }
  if (cents > kMax || cents < -kMax) throw InvalidValueError("amount out of range");
  return static_cast<std::int64_t>(cents);
}

}  // namespace

Money Money::from_euros(double euros) {
  const Scaled s = scaled_of(euros);
  return Money(round_cents(s.mantissa, s.exponent + 2));
}

Money Money::product(double a, double b) {
  const Scaled x = scaled_of(a), y = scaled_of(b);
  return Money(round_cents(Wide(x.mantissa) * y.mantissa, x.exponent + y.exponent + 2));
}

Money Money::percent(double rate) const {
  const Scaled r = scaled_of(rate);
  return Money(round_cents(Wide(cents_) * r.mantissa, r.exponent - 2));
}

std::string Money::text() const {
  const bool negative = cents_ < 0;
  const std::uint64_t magnitude =
      negative ? std::uint64_t(0) - static_cast<std::uint64_t>(cents_) : static_cast<std::uint64_t>(cents_);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%llu.%02llu", negative ? "-" : "", static_cast<unsigned long long>(magnitude / 100),
                static_cast<unsigned long long>(magnitude % 100));
  return buf;
}

std::string decimal_fixed_text(double value, int decimals) {
  if (!std::isfinite(value) || decimals < 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals < 0 ? 0 : decimals, value);
    return buf;
  }
  const Digits d = digits_of(value);
  std::string kept = d.digits;  // the digits of value x 10^decimals, before rounding
  if (d.exponent >= -decimals) {
    kept.append(static_cast<size_t>(d.exponent + decimals), '0');
  } else {
    const size_t cut = static_cast<size_t>(-d.exponent - decimals);
    bool up = false;
    if (cut < kept.size()) {
      up = kept[kept.size() - cut] >= '5';
      kept.resize(kept.size() - cut);
    } else {
      up = cut == kept.size() && kept[0] >= '5';
      kept.clear();
    }
    if (up) {
      size_t i = kept.size();
      while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
      if (i == 0)
        kept.insert(kept.begin(), '1');
      else
        ++kept[i - 1];
    }
  }
  if (kept.size() <= static_cast<size_t>(decimals))
    kept.insert(0, static_cast<size_t>(decimals) + 1 - kept.size(), '0');
  const bool zero = kept.find_first_not_of('0') == std::string::npos;
  std::string out = (d.negative && !zero) ? "-" : "";
  out.append(kept, 0, kept.size() - static_cast<size_t>(decimals));
  if (decimals > 0) out.append(".").append(kept, kept.size() - static_cast<size_t>(decimals));
  return out;
}

}  // namespace nubelia
