#include "api/page_values.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "config/secure_config.h"
#include "models/value_readers.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace nubelia::api {

namespace {

std::string kind_of(const Json& value) {
  if (value.is_boolean()) return "a flag";
  if (value.is_number()) return "a number";
  if (value.is_array()) return "a list";
  if (value.is_object()) return "an object";
  return "not text";
}

}  // namespace

ParamSpec loose(std::string name, Json default_value) {
  return ParamSpec{std::move(name), ParamType::Any, true, std::move(default_value)};
}

std::string page_text(const Json& value) {
  if (!truth_value(value)) return "";
  if (!value.is_string()) throw InvalidValueError("expected text, got " + kind_of(value) + ": " + value.dump());
  return strip_unicode(value.get_ref<const std::string&>());
}

std::string payload_text(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end()) return "";
  try {
    return page_text(*it);
  } catch (const InvalidValueError& e) {
    throw InvalidValueError(std::string("'") + key + "': " + e.what());
  }
}

Json page_payload(const Json& value) {
  if (!truth_value(value)) return Json::object();
  if (!value.is_object()) throw InvalidValueError("the form must be an object, got " + kind_of(value));
  return value;
}

std::int64_t page_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float() && !std::isfinite(value.get<double>()))
    throw InvalidValueError("not a whole number: " + value.dump());
  auto n = model_values::whole_number(value);
  if (!n) throw InvalidValueError("not a whole number: " + value.dump());
  return *n;
}

std::optional<std::int64_t> page_number(const Json& value) {
  const auto whole = page_id(value);
  if (!whole || *whole < 1 || *whole > kLastPage) return std::nullopt;
  return whole;
}

std::optional<std::int64_t> page_id(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

bool page_truthy(const Json& value) { return truth_value(value); }

std::optional<double> page_decimal(const Json& value) {
  if (value.is_number()) {
    double v = value.get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  for (char& c : text)
    if (c == ',') c = '.';
  auto v = model_values::parse_float_text(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

CallOutcome answer_page_call(const PageCallHandler& handler, const std::string& method, std::string_view args_text) {
  CallOutcome outcome;
  try {
    return handler(method, args_text.empty() ? Json::array() : parse_json_within(args_text, kPageArgumentLimits));
  } catch (const JsonLimitError& e) {
    outcome.resolved = false;
    outcome.error = method + ": arguments refused, " + e.what();
    outcome.kind = kTooLargeKind;
  } catch (const std::exception& e) {
    outcome.resolved = false;
    outcome.error = e.what();
    outcome.kind = "BridgeError";
  }
  return outcome;
}

}  // namespace nubelia::api
