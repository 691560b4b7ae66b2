#pragma once
// Amount and number text helpers shared by every layer.
//
// Amounts are doubles. Whenever one is stored, hashed, printed or sent it is rounded to
// two decimals from its exact binary value, an exact half going to the even neighbour.
// glibc's "%.2f" does exactly that, so the text form is the reference and the stored
// value is that text parsed back.
#include <optional>
#include <string>
#include <string_view>

namespace nubelia {

// "%.2f" of the exact binary value (ties to even); "-0.00" becomes "0.00".
std::string format_2f(double value);

// The double nearest to format_2f(value).
double round2(double value);

// "%.Nf" with the same rounding rule, for other precisions.
std::string format_fixed(double value, int decimals);

// Shortest text that reads back as the same double ("1.5", "0.1", "21", "1e+25").
std::string shortest_double_text(double value);

// Reads a number from user or stored text: surrounding blanks ignored, a decimal comma
// accepted ("12,50") unless `decimal_comma` is false, nothing else after the number.
// nullopt when it is not a number.
std::optional<double> parse_number(std::string_view text, bool decimal_comma = true);

}  // namespace nubelia
