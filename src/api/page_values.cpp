/*
 * Turns the JSON values of a page call into C++ values and runs one call from its raw argument
 * text to an outcome. Most readers hand over to form_values; ids and page numbers are checked here
 * and answer nullopt for a bad value.
 */
#include "api/page_values.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "config/secure_config.h"
#include "models/form_values.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace nubelia::api {

ParamSpec loose(std::string name, Json default_value) {
  return ParamSpec{std::move(name), ParamType::Any, true, std::move(default_value)};
}

std::string page_text(const Json& value) { return form_values::text(value); }

std::string payload_text(const Json& payload, const char* key) { return form_values::member_text(payload, key); }

Json page_payload(const Json& value) { return form_values::form(value); }

std::int64_t page_int(const Json& value) { return form_values::whole(value); }

std::optional<std::int64_t> page_number(const Json& value) {
  // Going through page_id first keeps flags, texts and fractions out, so only the range is left to
  // test.
  const auto whole = page_id(value);
  if (!whole || *whole < 1 || *whole > kLastPage) return std::nullopt;
  return whole;
}

std::optional<std::int64_t> page_id(const Json& value) {
  // Tested before is_number_integer, which is true for unsigned values too: 9223372036854775808
  // read as signed would wrap to a negative id.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

bool page_truthy(const Json& value) { return truth_value(value); }

std::optional<double> page_decimal(const Json& value) { return form_values::decimal(value); }

CallOutcome answer_page_call(const PageCalls& calls, const std::string& method, std::string_view args_text) {
  CallOutcome outcome;
  try {
    // Empty text means a call without arguments; parsed as JSON it would be a failure instead.
    return calls.call(method, args_text.empty() ? Json::array() : parse_json_within(args_text, kPageArgumentLimits));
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
