#pragma once
// What every record of the models folder shares: the dictionary type, the date-time value
// the records hold, and the two tolerant readers for values of stored or received
// dictionaries.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.h"
#include "utils/timezone.h"

namespace nubelia {

// The dictionary form of a record; key order is kept because it is stored and shown.

// A date-time as a record holds it: wall-clock digits, and the UTC offset when the value
// carries a zone (a Madrid generation time stamp does; an issue date does not).
struct DateTime {
  LocalDateTime local{};
  std::optional<std::chrono::seconds> offset;

  DateTime() = default;
  explicit DateTime(LocalDateTime l, std::optional<std::chrono::seconds> off = std::nullopt) : local(l), offset(off) {}
  DateTime(const ZonedDateTime& z) : local(z.local), offset(z.offset) {}  // NOLINT: implicit on purpose

  // The machine's local date and time, without zone (issue dates, creation times).
  static DateTime local_now();

  bool has_zone() const { return offset.has_value(); }
  // The zoned value, when the value carries a zone.
  std::optional<ZonedDateTime> zoned() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// ISO 8601 extended text: microseconds only when not zero, offset only when zoned.
std::string to_iso(const DateTime& dt);
// Dictionary value of an optional date-time: its ISO text, or null.
Json iso_or_null(const std::optional<DateTime>& dt);
// "02" when the value's own offset is two hours; a value without zone is read as Madrid
// wall-clock time.
std::string madrid_offset_string(const DateTime& dt);

// Reads a stored date-time. An empty value (null, false, 0, "", [] or {}) gives `fallback`
// silently; readable ISO 8601 text gives its date-time (keeping its offset); anything else
// gives `fallback` and one warning on the "models.invoice" logger.
std::optional<DateTime> safe_parse_date(const Json& value, std::optional<DateTime> fallback = std::nullopt);

// Reads an amount or rate: a number, or text with a decimal point or decimal comma.
// Absent or unreadable values give `fallback`; never fails, logs nothing.
double coerce_float(const Json& value, double fallback = 0.0);

// Helpers the record readers share.
namespace model_values {

// Reads text as a decimal floating-point number the way stored numbers are written:
// blanks around, sign, digits with an optional point, optional exponent, single
// underscores between digits, inf/infinity/nan. No decimal comma.
std::optional<double> parse_float_text(std::string_view text);

// A dictionary value read strictly as a floating-point number: a number, or text that
// parse_float_text accepts. Anything else (null included) throws InvalidValueError
// naming `what`.
double strict_float(const Json& value, const char* what);

// Whether the value counts as true: not null, false, zero, or an empty text/list/object.
bool truthy(const Json& value);

// The printed form of a value: text unchanged, numbers in decimal, true/false as "True"
// and "False", anything else its JSON text.
std::string printed(const Json& value);

// Text field: missing key gives `def`; null gives empty text; other values their printed form.
std::string text(const Json& d, const char* key, const std::string& def = {});
// A member that holds a text, as it is; the empty text for a missing key and any other kind.
std::string string_member(const Json& d, const char* key);
// A value as stored text: a text as it is, null as the empty text, anything else its JSON
// text (1.5, true, {"a":1}).
std::string stored_text(const Json& value);
// The same of a member: a missing key gives `missing`.
std::string stored_text(const Json& d, const char* key, const std::string& missing = {});
// Optional text field: missing key or null gives absent; other values their printed form.
std::optional<std::string> opt_text(const Json& d, const char* key);
// Text field where an empty value (see truthy) counts as missing.
std::string text_or_default(const Json& d, const char* key, const std::string& def);
// Text field kept as stored: missing key gives `def`, null gives absent, other values their
// printed form.
std::optional<std::string> nullable_text(const Json& d, const char* key, const std::optional<std::string>& def);

// Row identifier: missing, null or anything but a whole number gives absent. A whole
// number written as text (" 42 ") or as a float with no fraction is taken.
std::optional<long long> opt_int(const Json& d, const char* key);
// A value cut to a whole number the way stored identifiers are read: integers stay,
// floats are cut toward zero, text holding a whole number (sign and blanks around allowed)
// is read; anything else gives absent.
std::optional<long long> whole_number(const Json& value);

// Optional text as a dictionary value: the text, or null.
Json text_or_null(const std::optional<std::string>& s);
// Optional row identifier as a dictionary value: the number, or null.
Json int_or_null(const std::optional<long long>& n);

// The value under `key`, or nullptr when the key is missing or `d` is no object.
const Json* find(const Json& d, const char* key);

// Throws InvalidValueError unless `d` is an object; `what` names the record.
void require_object(const Json& d, const char* what);

// Whether `value` is exactly one of the codes of `table` (whole value, case-sensitive).
template <size_t N>
bool one_of(const std::string& value, const std::string_view (&table)[N]) {
  return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

// Neumaier (compensated) summation, so ten lines of 0.1 add up to exactly 1.0.
class CompensatedSum {
 public:
  void add(double x);
  double value() const;

 private:
  double sum_ = 0.0;
  double comp_ = 0.0;
};

}  // namespace model_values
}  // namespace nubelia
