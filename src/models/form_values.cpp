/*
 * Turns the loose JSON values of a page form into text, whole numbers and decimals. The text, form
 * and whole-number readers throw on a value they cannot take, whereas the decimal reader returns
 * nothing and leaves the answer to its caller. The member reader builds on the text reader and
 * puts the key in front of its error.
 */
#include "models/form_values.h"

#include <algorithm>
#include <cmath>

#include "models/value_readers.h"
#include "utils/errors.h"
#include "utils/numbers.h"
#include "utils/text.h"

namespace nubelia::form_values {
namespace {

std::string kind_of(const Json& value) {
  if (value.is_boolean()) return "a flag";
  if (value.is_number()) return "a number";
  if (value.is_array()) return "a list";
  if (value.is_object()) return "an object";
  return "not text";
}

}  // namespace

std::string text(const Json& value) {
  if (!model_values::truthy(value)) return "";
  if (!value.is_string()) throw InvalidValueError("expected text, got " + kind_of(value) + ": " + value.dump());
  return strip_unicode(value.get_ref<const std::string&>());
}

Json form(const Json& value) {
  if (!model_values::truthy(value)) return Json::object();
  if (!value.is_object()) throw InvalidValueError("the form must be an object, got " + kind_of(value));
  return value;
}

std::string member_text(const Json& form, const char* key) {
  auto it = form.find(key);
  if (it == form.end()) return "";
  try {
    return text(*it);
  } catch (const InvalidValueError& e) {
    throw InvalidValueError(std::string("'") + key + "': " + e.what());
  }
}

std::int64_t whole(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Infinity and NaN have no whole part to cut to, so they are refused before the conversion is
  // tried.
  if (value.is_number_float() && !std::isfinite(value.get<double>()))
    throw InvalidValueError("not a whole number: " + value.dump());
  auto n = model_values::whole_number(value);
  if (!n) throw InvalidValueError("not a whole number: " + value.dump());
  return *n;
}

std::optional<double> decimal(const Json& value) {
  // A flag is not a number to the JSON type, so it passes this test and the string test below and
  // ends as no value.
  if (value.is_number()) {
    const double v = value.get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  std::replace(text.begin(), text.end(), ',', '.');
  // Every comma is a point, so "1.000,50" and "1,000.50" hold two points and read as no
  // number: neither is taken for a thousand, nor for one.
  const auto v = parse_number(text, false);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace nubelia::form_values
