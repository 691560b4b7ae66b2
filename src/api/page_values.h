#pragma once
// How page methods read the values the page sends: texts, forms, whole numbers, flags and
// decimal numbers. A value of the wrong kind throws InvalidValueError, which the method's
// catch-all answers as a failure (not as a refusal).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/method_registry.h"
#include "api/serializers.h"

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

// True unless the value is null, false, zero, an empty text, list or object.
bool page_truthy(const Json& value);

// A decimal number written with a point or a comma ("12,50"); a JSON number as itself.
// nullopt for anything that is not a finite number (null, flags, letters, "1.234,5").
std::optional<double> page_decimal(const Json& value);

// ---- caps on what the page sends --------------------------------------------------------

// Caps on one JSON value. `bytes`: its text (for a value already built, the least text it
// can be written as); `depth`: lists and objects inside one another, the outermost counting
// 1; `object_keys`: names in any one object; `values`: values in all, the outermost, list
// items and members included.
struct JsonLimits {
  std::size_t bytes;
  std::size_t depth;
  std::size_t object_keys;
  std::size_t values;
};

// The arguments of one page call, far above what any form sends (a 200-line invoice is
// about 100 KB, 5 levels, 60 names in its widest object). An order-keeping object finds a
// name by a linear search, so building one costs the square of its names; the cap per
// object keeps a whole parse under `values` x `object_keys` / 2 name comparisons.
inline constexpr JsonLimits kPageArgumentLimits{8u << 20, 64, 1000, 100000};

// The kind of a page call rejected because its arguments go over kPageArgumentLimits.
inline constexpr const char* kTooLargeKind = "TooLarge";

// A text or value over a cap; what() says which.
class JsonLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses JSON text counting as it reads, so text over a cap stops before a tree of it is
// built. Throws JsonLimitError, or nlohmann's parse errors for text that is not JSON.
Json parse_json_within(std::string_view text, const JsonLimits& limits);

// The cap a built value goes over (its description), or nullopt; walked without
// recursion, so any depth is safe to check.
std::optional<std::string> json_over_limits(const Json& value, const JsonLimits& limits);

// One page call as the web channel receives it: the argument list as JSON text (empty for
// none) parsed within kPageArgumentLimits and handed to `handler`. Text over a cap is
// rejected with kind kTooLargeKind; text that is not JSON, or a failure escaping the
// handler, with kind "BridgeError".
using PageCallHandler = std::function<CallOutcome(const std::string&, const Json&)>;
CallOutcome answer_page_call(const PageCallHandler& handler, const std::string& method, std::string_view args_text);

}  // namespace nubelia::api
