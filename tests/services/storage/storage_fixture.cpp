#include "storage_fixture.h"

#include <openssl/sha.h>

#include <cstdio>

namespace nubelia::test {

std::string fake_hash(const std::string& label) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(label.data()), label.size(), digest);
  std::string out;
  char buf[3];
  for (unsigned char b : digest) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

}  // namespace nubelia::test
