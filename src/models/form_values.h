#pragma once
// How the readers of the page's forms read a value: a text, a whole number, a decimal
// number. A value of the wrong kind throws InvalidValueError, which the page answers as a
// failure (not as a refusal). The page methods read their loose arguments the same way.
#include <cstdint>
#include <optional>
#include <string>

#include "utils/json.h"

namespace nubelia::form_values {

// Null, false, 0, "", [] and {} give the empty text; a text comes back without white space
// (Unicode) at both ends; anything else throws.
std::string text(const Json& value);

// A form: null, false and empty values give {}; an object stays; anything else throws.
Json form(const Json& value);

// The text under `key` of a form read as above; a missing key counts as empty. The error
// names the key.
std::string member_text(const Json& form, const char* key);

// A whole number: a JSON number cut toward zero (true 1, false 0), or a text holding a whole
// decimal number (sign and blanks around allowed). Anything else, or a value outside the
// signed 64-bit range, throws.
std::int64_t whole(const Json& value);

// The one reading of an amount, price, quantity or rate the page sends: a JSON number as
// itself; a text of one decimal number with a point or a comma ("12,50"), blanks around,
// an optional sign and exponent. nullopt for anything that is not a finite number: null,
// flags, the empty text, letters, "NaN", "inf", a number past what a double holds, and a
// text with two separators ("1.000,50", "1,000.50"), which no reading can tell apart.
std::optional<double> decimal(const Json& value);

}  // namespace nubelia::form_values
