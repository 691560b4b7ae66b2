/*
 * Turns numbers and dates into Spanish text and reads the amounts of a stored invoice. The Json
 * overloads look at the kind of value first and then hand over to the double or text versions,
 * which do the formatting. The amount functions hold no rules of their own and pass the dictionary
 * to StoredAsWritten.
 */
#include "services/documents/report_figures.h"

#include <cmath>
#include <cstdio>

#include "utils/errors.h"
#include "utils/numbers.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

// "1234567" -> "1.234.567"
std::string group_thousands(const std::string& digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A dot goes in where the digits still to come are a multiple of three: with seven digits,
    // before the second and the fifth. The sign must be off already, as "-123" would give "-.123".
    if (i > 0 && (n - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

// Text is refused even when it looks like a number, such as "12".
double number_or_throw(const Json& value, const char* what) {
  if (!value.is_number()) throw InvalidValueError(std::string(what) + ": not a number: " + value.dump());
  return value.get<double>();
}

}  // namespace

std::string format_es_currency(double value) {
  if (!std::isfinite(value)) throw InvalidValueError("Cannot format a value that is not a finite number");
  std::string sign;
  if (value < 0) sign = "-";
  value = std::fabs(value);  // a negative zero prints without a sign
  double integer = std::trunc(value);
  double cents = std::nearbyint((value - integer) * 100.0);  // default mode: ties to even
  // 1.999 splits into 1 and 99.9 cents, which round to 100; the carry makes it 2,00.
  if (cents >= 100) {
    integer += 1;
    cents -= 100;
  }
  // The largest double has 309 digits before the point, so it fits.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", integer);
  char cents_text[8];
  std::snprintf(cents_text, sizeof cents_text, "%02d", static_cast<int>(cents));
  return sign + group_thousands(buf) + "," + cents_text + " \xe2\x82\xac";
}

std::string format_es_currency(const Json& value) { return format_es_currency(number_or_throw(value, "Amount")); }

std::string format_es_number(double value, int decimals) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals < 0 ? 0 : decimals, value);
  std::string text(buf);
  std::string sign;
  // The sign is taken from the printed text, so -0.001 with two decimals gives "-0,00".
  if (!text.empty() && text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  auto point = text.find('.');
  std::string integer = text.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : "," + text.substr(point + 1);
  // Infinity and NaN come back as printf's word, since grouping would put dots between letters.
  if (!std::isfinite(value)) return sign + text;
  return sign + group_thousands(integer) + fraction;
}

std::string format_es_number(const Json& value, int decimals) {
  return format_es_number(number_or_throw(value, "Number"), decimals);
}

std::string format_es_date(const std::string& text) {
  auto parsed = parse_iso_datetime(text);
  if (!parsed) return text;
  // The day is that of the parsed local time; the fixed positions below rely on the ten-character
  // ISO form.
  const std::string iso = iso_date(parsed->local);  // YYYY-MM-DD
  return iso.substr(8, 2) + "/" + iso.substr(5, 2) + "/" + iso.substr(0, 4);
}

std::string format_es_date(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return format_es_date(value.get<std::string>());
  return model_values::printed(value);
}

std::string format_es_date(const WrittenValue& value) {
  if (const std::optional<std::string> text = value.text_value()) return format_es_date(*text);
  return value.printed_or();
}

double ReportAmounts::invoice_subtotal(const Json& inv) {
  return StoredAsWritten(inv).line_figures().subtotal.to_double();
}

double ReportAmounts::invoice_vat(const Json& inv) { return StoredAsWritten(inv).line_figures().total_vat.to_double(); }

double ReportAmounts::invoice_irpf(const Json& inv) { return StoredAsWritten(inv).line_figures().irpf.to_double(); }

ReportAmounts::Amounts ReportAmounts::stored_amounts(const Json& inv) {
  return StoredAsWritten(inv).recorded_amounts();
}

}  // namespace nubelia
