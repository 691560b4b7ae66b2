#pragma once
// How page methods read the values the page sends: texts, forms, whole numbers, flags and
// decimal numbers. A value of the wrong kind throws InvalidValueError, which the method's
// catch-all answers as a failure (not as a refusal).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/method_registry.h"
#include "api/serializers.h"
#include "utils/json_limits.h"

namespace nubelia::api {

// A parameter of any kind, read by the method itself (so a value of the wrong kind is the
// method's failure answer, not the dispatcher's); left out, it takes `default_value`.
ParamSpec loose(std::string name, Json default_value);
// The same without a default: the page must pass it.
inline ParamSpec loose(std::string name) { return any(std::move(name)); }

// Null, false, 0, "", [] and {} give the empty text; a text comes back without white space
// (Unicode) at both ends; anything else throws.
std::string page_text(const Json& value);

// The text under `key` of a form read as above; a missing key counts as empty.
std::string payload_text(const Json& payload, const char* key);

// A form: null, false and empty values give {}; an object stays; anything else throws.
Json page_payload(const Json& value);

// A whole number: a JSON number cut toward zero (true 1, false 0), or a text holding a whole
// decimal number (sign and blanks around allowed). Anything else, or a value outside the
// signed 64-bit range, throws.
std::int64_t page_int(const Json& value);

// A stored row's id as the page names it: a JSON whole number only, within the signed
// 64-bit range. A flag, a text or a fraction is a page fault, never read as an id (true is
// not row 1); nullopt for it, which methods answer with the refusal "invalid_id".
std::optional<std::int64_t> page_id(const Json& value);

// A list page the page names: a JSON whole number from 1 (the first page) to kLastPage;
// nullopt for anything else, which the list methods answer with the refusal "invalid_page".
inline constexpr std::int64_t kLastPage = 1'000'000'000;
std::optional<std::int64_t> page_number(const Json& value);

// True unless the value is null, false, zero, an empty text, list or object.
bool page_truthy(const Json& value);

// An amount, price, quantity or rate, read the one way every road reads it
// (form_values::decimal): a JSON number, or a text with a decimal point or comma ("12,50");
// nullopt for anything that is not a finite number (null, flags, "", "NaN", "1.000,50").
std::optional<double> page_decimal(const Json& value);

// ---- caps on what the page sends --------------------------------------------------------

// The arguments of one page call, far above what any form sends (a 200-line invoice is
// about 100 KB, 5 levels, 60 names in its widest object). An order-keeping object finds a
// name by a linear search, so building one costs the square of its names; the cap per
// object keeps a whole parse under `values` x `object_keys` / 2 name comparisons.
inline constexpr JsonLimits kPageArgumentLimits{8u << 20, 64, 1000, 100000};

// The kind of a page call rejected because its arguments go over kPageArgumentLimits.
inline constexpr const char* kTooLargeKind = "TooLarge";

// What answers a window's page calls, by method name with the JSON array of arguments, on
// a worker thread: the application's bridge object (AppApi) or the login window's
// (LoginApi). The web channel holds one.
class PageCalls {
 public:
  virtual ~PageCalls() = default;
  virtual CallOutcome call(const std::string& method, const Json& args) const = 0;
};

// One page call as the web channel receives it: the argument list as JSON text (empty for
// none) parsed within kPageArgumentLimits and handed to `calls`. Text over a cap is
// rejected with kind kTooLargeKind; text that is not JSON, or a failure escaping the
// call, with kind "BridgeError".
CallOutcome answer_page_call(const PageCalls& calls, const std::string& method, std::string_view args_text);

}  // namespace nubelia::api
