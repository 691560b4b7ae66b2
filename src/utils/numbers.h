#pragma once
// Amount and number text helpers shared by every layer.
//
// Numbers are rounded by the money rule (utils/money.h): in decimal, from the digits the
// value was written with (its shortest text), an exact half away from zero, so 2.675 gives
// 2.68 and 1.995 gives 2.00. A stored amount is the rounded text parsed back.
#include <optional>
#include <string>
#include <string_view>

namespace nubelia {

// Two decimals by the money rule; "-0.00" becomes "0.00".
std::string format_2f(double value);

// The double nearest to format_2f(value).
double round2(double value);

// N decimals by the same rule, for other precisions.
std::string format_fixed(double value, int decimals);

// Shortest text that reads back as the same double ("1.5", "0.1", "21", "1e+25").
std::string shortest_double_text(double value);

// A quantity as a document prints it: a whole one without decimals ("3", "-2"), a fractional
// one with the decimals it was given ("0.5", "2.5", "1.25"), never in exponent form.
std::string quantity_text(double value);

// Reads a number from user or stored text: surrounding blanks ignored, a decimal comma
// accepted ("12,50") unless `decimal_comma` is false, nothing else after the number.
// nullopt when it is not a number.
std::optional<double> parse_number(std::string_view text, bool decimal_comma = true);

}  // namespace nubelia
