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

ParamSpec loose(std::string name, Json default_value) {
  return ParamSpec{std::move(name), ParamType::Any, true, std::move(default_value)};
}

std::string page_text(const Json& value) { return model_values::sent_text(value); }

std::string payload_text(const Json& payload, const char* key) { return model_values::sent_member_text(payload, key); }

Json page_payload(const Json& value) { return model_values::sent_form(value); }

std::int64_t page_int(const Json& value) { return model_values::sent_whole_number(value); }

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
