/*
 * Keeps one password as a salted PBKDF2-HMAC-SHA256 record in the settings store, under a single
 * key, and checks candidates against it. Setting draws a new salt, derives a key and stores salt,
 * key and iteration count, the two byte strings as hex; verifying reads them back, derives again
 * with the stored salt and count, and compares. Store and parsing failures are logged and answered
 * as false, except in the corruption check, where they mean true. A null store never counts as
 * having a password.
 */
#include "services/security/entry_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <typeinfo>

#include "utils/digest.h"
#include "utils/logging.h"

namespace nubelia::entry_password {
namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

auto& log() {
  static auto logger = get_logger("services.entry_password");
  return logger;
}

void log_failure(const char* what, const std::exception& e) {
  log()->error("{}\n{}: {}", what, typeid(e).name(), e.what());
}

// A record counts as present only when both parts are there and non-empty; null, which clear()
// writes, fails at the first test.
bool usable(const Json& record) {
  return record.is_object() && record.contains("hash") && record.contains("salt") && truth_value(record["hash"]) &&
         truth_value(record["salt"]);
}

std::string to_hex(const std::vector<unsigned char>& bytes) { return lower_hex(bytes.data(), bytes.size()); }

// Either letter case; throws std::invalid_argument for anything that is not hex text.
std::vector<unsigned char> from_hex(const Json& value) {
  // An odd length is refused before the loop, which reads two digits per byte and would otherwise
  // run past the last one. "4f" gives 4 * 16 + 15 = 79.
  if (!value.is_string()) throw std::invalid_argument("not a hexadecimal text");
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() % 2) throw std::invalid_argument("odd-length hexadecimal text");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("non-hexadecimal digit");
  };
  std::vector<unsigned char> out;
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  return out;
}

// The integer form of "iterations": absent gives the default; a fraction is dropped.
std::int64_t iterations_of(const Json& record) {
  if (!record.contains("iterations")) return kIterations;
  const auto& v = record["iterations"];
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Casting a double outside the int64 range is undefined behaviour, so NaN, infinities and
    // magnitudes above 9e18, just under the int64 limit, are refused first. 1200.9 gives 1200.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) throw std::invalid_argument("iterations out of range");
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    size_t used = 0;
    auto text = v.get<std::string>();
    // stoll stops at the first character it can't use, so "12x" yields 12 with used = 2; comparing
    // with the length, 3, rejects it.
    auto n = std::stoll(text, &used);
    if (used != text.size()) throw std::invalid_argument("iterations is not a whole number");
    return n;
  }
  throw std::invalid_argument("iterations has no integer form");
}

}  // namespace

// Throws for a count outside 1 to INT_MAX, as OpenSSL takes it as an int and the cast below must
// not change it.
std::vector<unsigned char> derive(const std::string& password, const std::vector<unsigned char>& salt,
                                  std::int64_t iterations) {
  if (iterations < 1) throw std::invalid_argument("PBKDF2 needs at least one iteration");
  if (iterations > std::numeric_limits<int>::max()) throw std::invalid_argument("iteration count too large");
  std::vector<unsigned char> key(kKeyBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1)
    throw std::runtime_error("PBKDF2 derivation failed");
  return key;
}

bool is_set(const SecureConfig* secure_config) {
  if (!secure_config) return false;
  try {
    return usable(secure_config->get(kConfigKey, nullptr));
  } catch (const std::exception& e) {
    log_failure("entry_password.is_set read failed", e);
    return false;
  }
}

bool set_password(SecureConfig* secure_config, const std::string& password) {
  try {
    if (!secure_config) throw std::invalid_argument("no settings store");
    std::vector<unsigned char> salt(kSaltBytes);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
      throw std::runtime_error("the secure random source failed");
    // The count is stored beside the hash, so a record still verifies with its own count if
    // kIterations changes.
    auto key = derive(password, salt, kIterations);
    Json record = Json::object();
    record["salt"] = to_hex(salt);
    record["hash"] = to_hex(key);
    record["iterations"] = kIterations;
    return secure_config->set(kConfigKey, record);
  } catch (const std::exception& e) {
    log_failure("entry_password.set_password failed", e);
    return false;
  }
}

bool verify(const SecureConfig* secure_config, const std::string& password) {
  if (!secure_config) return false;
  std::vector<unsigned char> salt, expected;
  std::int64_t iterations = 0;
  try {
    auto record = secure_config->get(kConfigKey, nullptr);
    if (!usable(record)) return false;
    // Parsing stays inside the try, so a malformed record is logged and answers false instead of
    // throwing.
    salt = from_hex(record["salt"]);
    expected = from_hex(record["hash"]);
    iterations = iterations_of(record);
  } catch (const std::exception& e) {
    log_failure("entry_password.verify read failed", e);
    return false;
  }
  // Derivation failures (an iteration count below 1) reach the caller.
  auto key = derive(password, salt, iterations);
  // CRYPTO_memcmp reads the same length from both buffers, so sizes must match first; its running
  // time does not reveal where the keys differ.
  if (key.size() != expected.size()) return false;
  return CRYPTO_memcmp(key.data(), expected.data(), key.size()) == 0;
}

bool clear(SecureConfig* secure_config) {
  try {
    if (!secure_config) throw std::invalid_argument("no settings store");
    return secure_config->set(kConfigKey, nullptr);
  } catch (const std::exception& e) {
    log_failure("entry_password.clear failed", e);
    return false;
  }
}

// No record, or an unusable one, is not corrupt: it is simply unset. A count of 0 is corrupt here,
// while verify() throws on it.
bool is_corrupt(const SecureConfig* secure_config) {
  if (!secure_config) return false;
  try {
    auto record = secure_config->get(kConfigKey, nullptr);
    if (!usable(record)) return false;
    from_hex(record["salt"]);
    from_hex(record["hash"]);
    return iterations_of(record) < 1 || iterations_of(record) > std::numeric_limits<int>::max();
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace nubelia::entry_password
