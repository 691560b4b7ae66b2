#include "services/backup/backup_format.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <memory>

namespace nubelia {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Wipes the key when the operation ends, whatever way it ends.
struct KeyGuard {
  BackupKey key;
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

[[noreturn]] void crypto_failure(const char* step) {
  throw BackupError(BackupErrorCode::crypto_failure, std::string("Backup encryption failed at ") + step);
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(bytes(out), static_cast<int>(n)) != 1) crypto_failure("the random source");
  return out;
}

void put_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32_le(std::string_view in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

BackupKey derive_backup_key(std::string_view password, std::string_view salt) {
  std::string input;
  input.reserve(kBackupKeyContext.size() + password.size());
  input.append(kBackupKeyContext).append(password);
  BackupKey key{};
  const int ok =
      PKCS5_PBKDF2_HMAC(input.data(), static_cast<int>(input.size()), bytes(salt), static_cast<int>(salt.size()),
                        kBackupKdfIterations, EVP_sha256(), static_cast<int>(key.size()), key.data());
  OPENSSL_cleanse(input.data(), input.size());
  if (ok != 1) crypto_failure("key derivation");
  return key;
}

std::string gzip_compress(std::string_view data, std::uint32_t mtime) {
  z_stream zs{};
  // 15 + 16: a gzip wrapper around a full-size deflate window.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) crypto_failure("compression set-up");
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&zs, deflateEnd);
  gz_header header{};
  header.time = mtime;
  header.os = 255;
  if (deflateSetHeader(&zs, &header) != Z_OK) crypto_failure("the gzip header");
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = const_cast<Bytef*>(bytes(data));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = bytes(out);
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) crypto_failure("compression");
  out.resize(zs.total_out);
  return out;
}

std::string gzip_decompress(std::string_view data) {
  auto bad = [](const std::string& why) {
    return BackupError(BackupErrorCode::bad_compressed_data, "Backup content is not valid gzip data: " + why);
  };
  if (data.empty()) throw bad("empty");
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw bad("decompressor set-up failed");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, inflateEnd);
  zs.next_in = const_cast<Bytef*>(bytes(data));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[1 << 16];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      if (inflateReset(&zs) != Z_OK) throw bad("reset failed");  // a further member follows
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) throw bad("truncated");
    throw bad(zs.msg ? zs.msg : "inflate error " + std::to_string(rc));
  }
}

std::string encrypt_backup_bytes(std::string_view snapshot, std::string_view password, std::time_t now) {
  const std::string compressed = gzip_compress(snapshot, static_cast<std::uint32_t>(now));
  const std::string salt = random_bytes(kBackupSaltSize);
  KeyGuard key{derive_backup_key(password, salt)};
  const std::string nonce = random_bytes(kBackupNonceSize);

  std::string out;
  out.reserve(kBackupHeadSize + compressed.size() + kBackupTagSize);
  put_u32_le(out, kBackupVersion);
  out += salt;
  out += nonce;
  const std::size_t body = out.size();
  out.resize(body + compressed.size() + kBackupTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kBackupNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.key.data(), bytes(nonce)) != 1) {
    crypto_failure("cipher set-up");
  }
  if (!compressed.empty() && EVP_EncryptUpdate(ctx.get(), bytes(out) + body, &len, bytes(compressed),
                                               static_cast<int>(compressed.size())) != 1) {
    crypto_failure("encryption");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + body + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBackupTagSize),
                          bytes(out) + body + compressed.size()) != 1) {
    crypto_failure("the authentication tag");
  }
  return out;
}

void check_backup_version(std::string_view encrypted) {
  if (encrypted.size() < 4)
    throw BackupError(BackupErrorCode::truncated, "Backup file too short for its version field");
  const std::uint32_t version = get_u32_le(encrypted.substr(0, 4));
  if (version != kBackupVersion) {
    throw BackupError(BackupErrorCode::unsupported_version, "Unsupported backup version: " + std::to_string(version));
  }
}

std::string decrypt_backup_bytes(std::string_view encrypted, std::string_view password) {
  check_backup_version(encrypted);
  if (encrypted.size() < kBackupHeadSize + kBackupTagSize) {
    throw BackupError(BackupErrorCode::truncated, "Backup file too short for its salt, nonce and tag");
  }
  const std::string_view salt = encrypted.substr(4, kBackupSaltSize);
  const std::string_view nonce = encrypted.substr(4 + kBackupSaltSize, kBackupNonceSize);
  const std::string_view sealed =
      encrypted.substr(kBackupHeadSize, encrypted.size() - kBackupHeadSize - kBackupTagSize);
  std::string tag(encrypted.substr(encrypted.size() - kBackupTagSize));
  KeyGuard key{derive_backup_key(password, salt)};

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(sealed.size(), '\0');
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kBackupNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.key.data(), bytes(nonce)) != 1) {
    crypto_failure("cipher set-up");
  }
  if (!sealed.empty() &&
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(sealed), static_cast<int>(sealed.size())) != 1) {
    crypto_failure("decryption");
  }
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBackupTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &tail) != 1) {
    // Nothing decrypted leaves this function without a verified tag.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw BackupError(BackupErrorCode::authentication_failed,
                      "Backup authentication failed: wrong password or damaged file");
  }
  std::string snapshot = gzip_decompress(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  return snapshot;
}

}  // namespace nubelia
