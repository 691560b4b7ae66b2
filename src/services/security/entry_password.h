#pragma once
// The optional entry password: only a salted PBKDF2-HMAC-SHA256 digest is kept, under the
// setting "entry_password" as {"salt", "hash", "iterations"}. A convenience lock, not a
// protection against someone with access to the data files.
#include <cstdint>
#include <string>
#include <vector>

#include "config/secure_config.h"

namespace nubelia::entry_password {

inline constexpr int kMinLength = 4;  // the callers enforce it
inline constexpr std::int64_t kIterations = 200000;
inline constexpr const char* kConfigKey = "entry_password";

// PBKDF2-HMAC-SHA256 over the UTF-8 bytes of the password, 32 bytes. Throws
// std::invalid_argument for an iteration count below 1.
std::vector<unsigned char> derive(const std::string& password, const std::vector<unsigned char>& salt,
                                  std::int64_t iterations);

// Whether a usable record is stored (an object with non-empty "salt" and "hash").
bool is_set(const SecureConfig* secure_config);

// Stores a new record (fresh 16-byte salt, 200000 iterations); answers whether the
// settings file was saved. The password is used exactly as given.
bool set_password(SecureConfig* secure_config, const std::string& password);

// Constant-time check of a typed password. False without a store or a usable record, or
// when the record cannot be decoded (logged). A stored iteration count below 1 throws.
bool verify(const SecureConfig* secure_config, const std::string& password);

// Stores null under the key; answers whether the file was saved.
bool clear(SecureConfig* secure_config);

// A usable record that can never verify: "salt" or "hash" not hexadecimal text, or an
// iteration count that is not a whole number of at least 1.
bool is_corrupt(const SecureConfig* secure_config);

}  // namespace nubelia::entry_password
