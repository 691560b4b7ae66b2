#pragma once
// AEAT's error codes of the VERI*FACTU SOAP service with their Spanish descriptions, in the
// order of AEAT's list (whole submission rejected, record rejected, record accepted with
// errors). Used to explain a stored status such as "Rechazado:1189".
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nubelia {

using AeatErrorTable = std::vector<std::pair<std::string_view, std::string_view>>;

// The constant table: code (four digits) -> description.
const AeatErrorTable& aeat_error_codes();

// The description of a code, or the empty text when the code is unknown, empty or absent.
// Surrounding white space is ignored; nothing else is normalised (a leading zero misses).
std::string describe_aeat_error(const std::optional<std::string>& code);
std::string describe_aeat_error(long long code);

}  // namespace nubelia
