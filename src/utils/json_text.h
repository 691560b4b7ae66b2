#pragma once
// JSON text in the one form this system writes everywhere: pure ASCII (every other
// character as a \u escape, four lower-case hex digits, surrogate pairs beyond the BMP),
// integers without and floating-point numbers always with a decimal point or exponent
// (15.0, 1e+16, 1e-05), key order as held.
//
// indent < 0: one line, ", " between members and ": " after a key.
// indent >= 0: one member per line indented by `indent` spaces a level, "," at line ends,
// ": " after a key, empty containers as "{}" / "[]", no newline at the end.
#include <string>

#include <nlohmann/json.hpp>
#include "utils/json.h"

namespace nubelia {

// Throws std::invalid_argument for a value JSON cannot hold (NaN, infinities) or a text
// that is not valid UTF-8.
std::string dump_json(const Json& value, int indent = -1);

// Variations of that form: names sorted in code-point order at every depth, and
// non-ASCII characters written as themselves (for texts kept inside UTF-8 documents).
struct JsonForm {
  bool sort_keys = false;
  bool ensure_ascii = true;
};
std::string dump_json(const Json& value, int indent, const JsonForm& form);

}  // namespace nubelia
