#pragma once
// Message digests of texts (OpenSSL).
#include <string>
#include <string_view>

namespace nubelia {

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// The same in upper case, the form AEAT's record fingerprints take.
std::string sha256_hex_upper(std::string_view data);

}  // namespace nubelia
