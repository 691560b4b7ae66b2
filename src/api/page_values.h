#pragma once
// How page methods read the values the page sends: texts, forms, whole numbers, flags and
// decimal numbers. A value of the wrong kind throws InvalidValueError, which the method's
// catch-all answers as a failure (not as a refusal).
#include <cstdint>
#include <optional>
#include <string>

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

// True unless the value is null, false, zero, an empty text, list or object.
bool page_truthy(const Json& value);

// A decimal number written with a point or a comma ("12,50"); a JSON number as itself.
// nullopt for anything that is not a finite number (null, flags, letters, "1.234,5").
std::optional<double> page_decimal(const Json& value);

}  // namespace nubelia::api
