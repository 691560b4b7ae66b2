/*
 * Hashes a byte range with OpenSSL's one-shot SHA-256 call and spells the result in hexadecimal;
 * the two entry points differ only in the digit table they hand to the shared helper.
 */
#include "utils/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace nubelia {
namespace {

std::string hex_digest(std::string_view data, const char* digits) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first: 0x3A gives "3a".
    out += digits[md[i] >> 4];
    out += digits[md[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) { return hex_digest(data, "0123456789abcdef"); }

std::string sha256_hex_upper(std::string_view data) { return hex_digest(data, "0123456789ABCDEF"); }

}  // namespace nubelia
