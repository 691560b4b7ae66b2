#pragma once
// The backup file: version (u32 little-endian), 16-byte salt, 12-byte nonce, then the gzip
// member of the snapshot encrypted with AES-256-GCM and its 16-byte tag. The key comes
// from PBKDF2-HMAC-SHA256 over a fixed context prefix followed by the backup password.
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nubelia {

inline constexpr std::uint32_t kBackupVersion = 1;
inline constexpr std::size_t kBackupSaltSize = 16;
inline constexpr std::size_t kBackupNonceSize = 12;
inline constexpr std::size_t kBackupTagSize = 16;
inline constexpr std::size_t kBackupHeadSize = 4 + kBackupSaltSize + kBackupNonceSize;
inline constexpr int kBackupKdfIterations = 100000;
// Twenty ASCII characters ending in a colon; files made under another prefix never open.
inline constexpr std::string_view kBackupKeyContext = "NubeliaBackupKey-v1:";
static_assert(kBackupKeyContext.size() == 20 && kBackupKeyContext.back() == ':');

using BackupKey = std::array<unsigned char, 32>;

enum class BackupErrorCode {
  truncated,              // too short for the version field or for salt, nonce and tag
  unsupported_version,    // a version field other than kBackupVersion
  authentication_failed,  // wrong password, other prefix, or altered bytes
  bad_compressed_data,    // verified content that is not gzip data
  too_large,              // verified content that decompresses past the allowed size
  crypto_failure,         // the cipher or the random source failed
};

class BackupError : public std::runtime_error {
 public:
  BackupError(BackupErrorCode code, const std::string& text) : std::runtime_error(text), code_(code) {}
  BackupErrorCode code() const { return code_; }

 private:
  BackupErrorCode code_;
};

// PBKDF2-HMAC-SHA256, 100000 iterations, of kBackupKeyContext + password under `salt`.
BackupKey derive_backup_key(std::string_view password, std::string_view salt);

// The gzip comment of a snapshot that passed SQLite's full integrity check before it was
// sealed. It lies inside the sealed bytes, so only a holder of the key writes it, and a
// restore that finds it after the tag has verified holds the very image that was checked.
inline constexpr std::string_view kCheckedSnapshotComment = "nubelia:integrity_check=ok";

// Level-9 deflate of `data` without a wrapper, with the CRC-32 and size its gzip trailer
// takes: the body compresses while the member's header is still being decided (and the
// CRC may be taken elsewhere meanwhile: gzip_crc).
struct DeflatedBody {
  std::string bytes;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;  // modulo 2^32, as the trailer keeps it
};
DeflatedBody deflate_body(std::string_view data, bool with_crc = true);
std::uint32_t gzip_crc(std::string_view data);
// One gzip member of the body: no name or extra field, `comment` when it is not empty, the
// given modification time, extra flags 2 and operating system 255.
std::string gzip_member(const DeflatedBody& body, std::uint32_t mtime, std::string_view comment = {});
// One gzip member of `data`, without a comment.
std::string gzip_compress(std::string_view data, std::uint32_t mtime);
// One or more gzip members, whole; throws BackupError (bad_compressed_data) otherwise.
std::string gzip_decompress(std::string_view data);

// The complete content of a backup file of `snapshot` (fresh salt and nonce).
std::string encrypt_backup_bytes(std::string_view snapshot, std::string_view password,
                                 std::time_t now = std::time(nullptr));
// The same of a gzip member already made.
std::string seal_backup_member(std::string_view member, std::string_view password);
// Refuses content too short for a version field, or of another version.
void check_backup_version(std::string_view encrypted);
// The next bytes of a stream into `out`, at most `room`; 0 at its end.
using ByteSource = std::function<std::size_t(char* out, std::size_t room)>;
// Takes the next bytes of a stream.
using ByteSink = std::function<void(const char* data, std::size_t size)>;

// A backup file's content made from a snapshot read in pieces from `snapshot`, handed to
// `out` in pieces as it is made: the head (fresh salt and nonce), the one gzip member of the
// snapshot (its `comment` when not empty, `mtime`) encrypted as it is compressed, then the
// tag. Memory stays flat whatever the snapshot's size; the restore reads it as it reads a
// member sealed whole (seal_backup_member). Answers the number of bytes handed to `out`.
std::uint64_t seal_backup_stream(const ByteSource& snapshot, std::string_view password, std::uint32_t mtime,
                                 std::string_view comment, const ByteSink& out);

// The snapshot inside a backup file, streamed: `head` is the file's first kBackupHeadSize
// bytes, `tag` its last kBackupTagSize, `sealed` gives the bytes between them in order, and
// `sink` takes the decompressed snapshot in pieces of at most 64 KiB, never more than
// `max_bytes` in all (BackupError too_large past it). The sink's bytes are sound only when
// this returns: it throws after them when the tag or the content is wrong. A wrong
// password or altered bytes are told before any content fault. Answers the first gzip
// member's comment (empty when it has none), sound once the tag has verified.
std::string decrypt_backup_stream(std::string_view head, std::string_view tag, const ByteSource& sealed,
                                  std::string_view password, const ByteSink& sink, std::uint64_t max_bytes);
// The snapshot inside a backup file, whole, or a BackupError. The version is checked
// before any key is derived.
std::string decrypt_backup_bytes(std::string_view encrypted, std::string_view password);

}  // namespace nubelia
