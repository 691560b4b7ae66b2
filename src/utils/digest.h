#pragma once
// Message digests of texts (OpenSSL), and the hexadecimal form of bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace nubelia {

// The bytes as lower-case hexadecimal digits, two per byte.
std::string lower_hex(const unsigned char* data, std::size_t n);

// SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// The same in upper case, the form AEAT's record fingerprints take.
std::string sha256_hex_upper(std::string_view data);

}  // namespace nubelia
