/*
 * Turns bytes into hexadecimal text through one shared loop; the public functions differ only in
 * the digit table they pass and in whether the bytes are hashed first.
 */
#include "utils/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace nubelia {
namespace {

std::string hex_of(const unsigned char* data, std::size_t n, const char* digits) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first: the byte 0x3C gives digits[3], then digits[12], so "3c" with the
    // lower-case table.
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
  return out;
}

std::string hex_digest(std::string_view data, const char* digits) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Sets len to 32 for SHA-256, so the unused rest of md is never converted.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return hex_of(md, len, digits);
}

}  // namespace

std::string lower_hex(const unsigned char* data, std::size_t n) { return hex_of(data, n, "0123456789abcdef"); }

std::string sha256_hex(std::string_view data) { return hex_digest(data, "0123456789abcdef"); }

std::string sha256_hex_upper(std::string_view data) { return hex_digest(data, "0123456789ABCDEF"); }

}  // namespace nubelia
