/*
 * Turns loosely typed JSON values into dates, numbers and text, and writes optional values back as
 * JSON. The readers differ in how they meet bad input: safe_parse_date and coerce_float give a
 * fallback, strict_float and require_object throw, and the optional readers give an absent value.
 * Text holding a floating-point number goes through parse_float_text, whichever reader asked for
 * it. Most keyed readers look the member up with find, then judge it with truthy or turn it into
 * text with printed. Nothing is kept between calls except inside a CompensatedSum object.
 */
#include "models/value_readers.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "config/secure_config.h"
#include "utils/errors.h"
#include "utils/logging.h"
#include "utils/numbers.h"
#include "utils/text.h"

namespace nubelia {

DateTime DateTime::local_now() {
  SysTime now = system_now();
  // Floor, unlike a plain cast, also rounds down for instants before 1970. The whole seconds serve
  // only to look up the offset; the result is built from now, so its fraction of a second
  // survives.
  auto secs = date::floor<std::chrono::seconds>(now);
  std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is the local offset in force at that instant (follows TZ).
  auto local = now.time_since_epoch() + std::chrono::seconds(tm.tm_gmtoff);
  return DateTime{LocalDateTime{local}};
}

std::optional<ZonedDateTime> DateTime::zoned() const {
  if (!offset) return std::nullopt;
  return ZonedDateTime{local, *offset};
}

std::string to_iso(const DateTime& dt) {
  std::string out = to_iso(dt.local);
  if (dt.offset) out += offset_text(*dt.offset);
  return out;
}

Json iso_or_null(const std::optional<DateTime>& dt) {
  if (!dt) return nullptr;
  return to_iso(*dt);
}

std::string madrid_offset_string(const DateTime& dt) {
  if (dt.offset) return madrid_offset_string(ZonedDateTime{dt.local, *dt.offset});
  return madrid_offset_string(dt.local);
}

namespace {

// Single-quoted form with the special characters escaped, as the warning shows text.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "'";
}

// The size test comes first so that positions 10 to 12 exist before they are read. With the
// minutes inserted at position 13, "2025-01-01T10+01:00" becomes "2025-01-01T10:00+01:00" and the
// offset stays behind the time.
std::optional<DateTime> parse_date_text(const std::string& text) {
  std::string t = text;
  // A time of day given as hours alone ("2025-01-01T10", also with an offset after it)
  // means the full hour.
  if (t.size() >= 13 && (t[10] == 'T' || t[10] == ' ') && std::isdigit(static_cast<unsigned char>(t[11])) &&
      std::isdigit(static_cast<unsigned char>(t[12])) &&
      (t.size() == 13 || t[13] == 'Z' || t[13] == '+' || t[13] == '-'))
    t.insert(13, ":00");
  auto parsed = parse_iso_datetime(t);
  if (!parsed) return std::nullopt;
  return DateTime{parsed->local, parsed->offset};
}

}  // namespace

// A non-empty value that is no text, such as the number 20250101, is not tried as a date and goes
// straight to the warning. Text made only of blanks is not empty for truthy, so it reaches the
// parser too.
std::optional<DateTime> safe_parse_date(const Json& value, std::optional<DateTime> fallback) {
  if (!model_values::truthy(value)) return fallback;
  if (value.is_string()) {
    if (auto dt = parse_date_text(value.get<std::string>())) return dt;
  }
  // Text is quoted and escaped so that a line break inside a stored value cannot split the log
  // line.
  std::string shown = value.is_string() ? quoted(value.get<std::string>()) : model_values::printed(value);
  get_logger("models.invoice")->warn("Invalid date in database: {}, using fallback", shown);
  return fallback;
}

// Booleans give the fallback here, whereas strict_float counts them as 1 and 0. Each comma becomes
// a point, so "1,5" reads as 1.5, and "1.234,56" becomes "1.234.56", which parse_float_text
// rejects, giving the fallback.
double coerce_float(const Json& value, double fallback) {
  if (value.is_null() || value.is_boolean()) return fallback;
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number_integer() || value.is_number_unsigned()) {
    return value.get<double>();
  } else if (value.is_number_float()) {
    return value.get<double>();
  } else {
    return fallback;
  }
  for (char& c : text)
    if (c == ',') c = '.';
  return model_values::parse_float_text(text).value_or(fallback);
}

namespace model_values {

// Checks the grammar by hand while copying the accepted characters, without underscores, into
// clean, which std::from_chars then converts independently of the locale. For example "1_000.5e3"
// is copied as "1000.5e3" and gives 1000500.
std::optional<double> parse_float_text(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string_view s = text.substr(b, e - b);
  // The sign test below reads s[0], so blank text has to leave here.
  if (s.empty()) return std::nullopt;

  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  std::string word;
  // The word starts after the sign and is lowered, so "-Infinity" matches "infinity" and takes its
  // sign from negative. A sign before nan is accepted and dropped.
  for (size_t k = i; k < s.size(); ++k) word += static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();

  // Digits with single underscores between them; returns false on a misplaced underscore.
  std::string clean(s.substr(0, i));
  // Moves pos past a run of digits and counts them; count starts again for each part of the
  // number. An underscore needs a digit on both sides: "1_0" passes, while "_1", "1__0", "1_" and
  // "1._5" fail. Stopping at another character is no failure, so the caller decides what may
  // follow.
  auto digits = [&](size_t& pos, size_t& count) {
    count = 0;
    while (pos < s.size()) {
      char c = s[pos];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        clean += c;
        ++count;
        ++pos;
      } else if (c == '_') {
        if (count == 0 || pos + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[pos + 1]))) return false;
        ++pos;
      } else {
        break;
      }
    }
    return true;
  };
  size_t int_digits = 0, frac_digits = 0;
  if (!digits(i, int_digits)) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    clean += '.';
    ++i;
    if (!digits(i, frac_digits)) return std::nullopt;
  }
  // One side of the point may be empty, so "5." and ".5" pass, but "." alone does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    size_t exp_digits = 0;
    // digits succeeds on an empty run, so the count must be tested as well to reject "1e" and
    // "1e+".
    if (!digits(i, exp_digits) || exp_digits == 0) return std::nullopt;
  }
  // Anything left over, as in "12 kg" or "1.2.3", makes the whole text unreadable rather than
  // giving its leading number.
  if (i != s.size()) return std::nullopt;

  const char* first = clean.data();
  // std::from_chars takes a leading minus but no leading plus.
  if (*first == '+') ++first;
  double v = 0;
  auto res = std::from_chars(first, clean.data() + clean.size(), v);
  if (res.ptr != clean.data() + clean.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as stored numbers would.
    bool neg = clean[0] == '-';
    auto epos = clean.find('e');
    bool big = epos != std::string::npos && clean[epos + 1] != '-';
    if (big) return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return neg ? -0.0 : 0.0;
  }
  if (res.ec != std::errc()) return std::nullopt;
  return v;
}

// Stricter than coerce_float: there is no fallback and no decimal comma, so "1,5" throws.
double strict_float(const Json& value, const char* what) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto v = parse_float_text(value.get<std::string>())) return *v;
  }
  throw InvalidValueError(std::string("Invalid number for ") + what + ": " + printed(value));
}

// Only emptiness counts for text, so "0" and "false" are true. NaN differs from zero and is true
// as well.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<long long>() != 0;
    case Json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

// Null prints as "None"; text, opt_text and text_or_default deal with null before calling, so that
// word does not come out of them.
std::string printed(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) {
    double v = value.get<double>();
    std::string s = shortest_double_text(v);
    // Floating-point values always show a point, so 2.0 stays "2.0" and never reads as 2.
    if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
  }
  return value.dump();
}

// The pointer leads into d itself, so use it only while d lives and is not changed, and never on a
// temporary. A member holding null gives a valid pointer to a null value, which is how callers
// tell null from a missing key.
const Json* find(const Json& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &*it;
}

std::string text(const Json& d, const char* key, const std::string& def) {
  const Json* v = find(d, key);
  if (!v) return def;
  if (v->is_null()) return {};
  return printed(*v);
}

// Differs from printed for booleans: true becomes "true" here and "True" there.
std::string stored_text(const Json& value) {
  if (value.is_null()) return {};
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string stored_text(const Json& d, const char* key, const std::string& missing) {
  const Json* v = find(d, key);
  return v ? stored_text(*v) : missing;
}

// Does not convert: a member holding 5 gives empty text, where text gives "5".
std::string string_member(const Json& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> opt_text(const Json& d, const char* key) {
  const Json* v = find(d, key);
  if (!v || v->is_null()) return std::nullopt;
  return printed(*v);
}

// With the default "A", a stored null gives "A" here, empty text from text, and an absent value
// from nullable_text. A stored 0 gives "A" here but "0" from the other two.
std::string text_or_default(const Json& d, const char* key, const std::string& def) {
  const Json* v = find(d, key);
  if (!v || !truthy(*v)) return def;
  return printed(*v);
}

std::optional<std::string> nullable_text(const Json& d, const char* key, const std::optional<std::string>& def) {
  // The key is tested first because opt_text gives the same absent result for a missing key and
  // for null.
  if (!find(d, key)) return def;
  return opt_text(d, key);
}

std::optional<long long> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (value.is_number_float()) {
    // Cuts 42.9 to 42 and -1.5 to -1. The bounds below lie just inside the range of long long,
    // about 9.223e18, so the cast is defined; the negated test also turns NaN away, since its
    // comparisons are false.
    double v = std::trunc(value.get<double>());
    // Outside the integer range (or not a number) there is no whole number to keep.
    if (!(v >= -9.2e18 && v <= 9.2e18)) return std::nullopt;
    return static_cast<long long>(v);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  // std::from_chars accepts no plus, so it is skipped. It stays in front of a minus, so that "+-5"
  // fails instead of reading as -5.
  if (b < e && s[b] == '+' && b + 1 < e && s[b + 1] != '-') ++b;
  long long out = 0;
  auto res = std::from_chars(s.data() + b, s.data() + e, out);
  // The whole text must be used up, so "42.0" and "12 3" give absent, as does a number too large
  // for long long.
  if (b == e || res.ec != std::errc() || res.ptr != s.data() + e) return std::nullopt;
  return out;
}

std::optional<long long> opt_int(const Json& d, const char* key) {
  const Json* v = find(d, key);
  if (!v) return std::nullopt;
  // whole_number would cut 42.5 to 42 and so name another row; here a fraction gives absent, while
  // 42.0 still gives 42. NaN fails this test too, and infinity is turned away by whole_number.
  if (v->is_number_float()) {
    double x = v->get<double>();
    if (x != std::trunc(x)) return std::nullopt;
  }
  return whole_number(*v);
}

Json text_or_null(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return *s;
}

Json int_or_null(const std::optional<long long>& n) {
  if (!n) return nullptr;
  return *n;
}

// Call this before reading members: find gives nullptr on a non-object, so without the check a
// wrong value would pass for a record with every field missing.
void require_object(const Json& d, const char* what) {
  if (!d.is_object())
    throw InvalidValueError(std::string("A ") + what + " must be read from a dictionary, not " +
                            (d.is_null() ? std::string("null") : d.dump()));
}

// Collects in comp_ the low digits that rounding drops from t, recovered by subtracting from the
// larger operand. Adding 1e16, 1 and -1e16 leaves sum_ at 0 but comp_ at 1, so value gives 1. sum_
// is updated last because both branches need its old value, and a build that lets the compiler
// reorder floating-point arithmetic could cancel the correction.
void CompensatedSum::add(double x) {
  double t = sum_ + x;
  if (std::fabs(sum_) >= std::fabs(x))
    comp_ += (sum_ - t) + x;
  else
    comp_ += (x - t) + sum_;
  sum_ = t;
}

double CompensatedSum::value() const {
  // A compensation spoilt by an infinite term is left out, so the plain sum stands.
  return (comp_ != 0.0 && std::isfinite(comp_)) ? sum_ + comp_ : sum_;
}

}  // namespace model_values
}  // namespace nubelia
