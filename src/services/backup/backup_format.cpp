/*
 * Turns a database snapshot into a sealed backup and back, either whole in memory or piece by
 * piece. Making one compresses the snapshot to a gzip member, derives a key from the password and
 * a fresh salt, and encrypts with AES-256-GCM between a plain head and a closing tag. Opening one
 * checks the version, derives the key again from the stored salt, then decrypts and decompresses
 * side by side until the tag settles whether the result counts. The in-memory forms and the
 * streaming forms write the same layout, and whole decryption simply runs the streaming one over a
 * string. Failures detected here are thrown as BackupError.
 */
#include "services/backup/backup_format.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace nubelia {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL and zlib work on unsigned char, while the strings here hold char; these two overloads
// only change the pointer type, so the string must outlive the call that uses it.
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

// Either all n bytes come from the random source or this throws, so a salt or nonce is never left
// as the zeros it was filled with.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(bytes(out), static_cast<int>(n)) != 1) crypto_failure("the random source");
  return out;
}

// Lowest byte first whatever the machine's own byte order: 1 is appended as 01 00 00 00. The gzip
// trailer and the version field both need this order.
void put_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Starts at the highest byte and shifts down to the first, undoing put_u32_le. It reads in[0] to
// in[3] unchecked, so the caller must make sure four bytes are there. The cast to unsigned char
// keeps a byte such as 0xFF from being sign-extended over the others.
std::uint32_t get_u32_le(std::string_view in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

// The same password and salt must give the same key when the backup is opened, so the prefix, the
// iteration count and the hash are part of the file format: changing one makes existing backups
// fail their tag check.
BackupKey derive_backup_key(std::string_view password, std::string_view salt) {
  std::string input;
  input.reserve(kBackupKeyContext.size() + password.size());
  input.append(kBackupKeyContext).append(password);
  BackupKey key{};
  const int ok =
      PKCS5_PBKDF2_HMAC(input.data(), static_cast<int>(input.size()), bytes(salt), static_cast<int>(salt.size()),
                        kBackupKdfIterations, EVP_sha256(), static_cast<int>(key.size()), key.data());
  // This joined copy of the password is wiped before the result is looked at, so a failed
  // derivation does not leave it behind either.
  OPENSSL_cleanse(input.data(), input.size());
  if (ok != 1) crypto_failure("key derivation");
  return key;
}

std::uint32_t gzip_crc(std::string_view data) {
  return static_cast<std::uint32_t>(crc32_z(0, bytes(data), data.size()));
}

// With with_crc false, body.crc stays 0, and the caller must fill it from gzip_crc over the same
// data before gzip_member writes the trailer.
DeflatedBody deflate_body(std::string_view data, bool with_crc) {
  z_stream zs{};
  // -15: raw deflate over a full-size window; the gzip wrapper is written by gzip_member.
  if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) crypto_failure("compression set-up");
  // Frees zlib's state on each way out, the throw below included. It is declared after zs, so it
  // runs while zs still exists.
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&zs, deflateEnd);
  DeflatedBody body;
  // deflateBound gives the worst-case output size, so one deflate call with Z_FINISH can complete
  // the stream; a result other than Z_STREAM_END is therefore treated as a failure, not as a
  // request for more room.
  body.bytes.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = const_cast<Bytef*>(bytes(data));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = bytes(body.bytes);
  zs.avail_out = static_cast<uInt>(body.bytes.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) crypto_failure("compression");
  // Cuts the buffer from its worst-case size to what was really written, since gzip_member appends
  // the trailer straight after the last body byte.
  body.bytes.resize(zs.total_out);
  if (with_crc) body.crc = gzip_crc(data);
  body.size = static_cast<std::uint32_t>(data.size());
  return body;
}

namespace {

// RFC 1952: magic, deflate, flags (FCOMMENT), time, extra flags 2 (level 9), system 255.
std::string gzip_header(std::uint32_t mtime, std::string_view comment) {
  constexpr char kFlagComment = 0x10;
  std::string out = {'\x1f', '\x8b', 8, comment.empty() ? '\0' : kFlagComment};
  put_u32_le(out, mtime);
  out.push_back(2);
  out.push_back('\xff');
  // The zero byte ends the comment for the reader, so the comment itself must not contain one.
  // Without a comment the header is 10 bytes; with the 26 characters of kCheckedSnapshotComment it
  // is 10 + 26 + 1 = 37.
  if (!comment.empty()) out.append(comment).push_back('\0');
  return out;
}

}  // namespace

std::string gzip_member(const DeflatedBody& body, std::uint32_t mtime, std::string_view comment) {
  std::string out = gzip_header(mtime, comment);
  out.reserve(out.size() + body.bytes.size() + 8);
  out += body.bytes;
  put_u32_le(out, body.crc);
  put_u32_le(out, body.size);
  return out;
}

std::string gzip_compress(std::string_view data, std::uint32_t mtime) { return gzip_member(deflate_body(data), mtime); }

namespace {

BackupError bad_gzip(const std::string& why) {
  return BackupError(BackupErrorCode::bad_compressed_data, "Backup content is not valid gzip data: " + why);
}

// Gzip members fed in pieces, their content handed on in pieces of at most 64 KiB: never
// more than that and zlib's window in memory, and nothing past `max_bytes` handed on.
class GunzipStream {
 public:
  // Only a reference to the sink is kept, so the caller's ByteSink must outlive this object.
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and check the CRC and length in
  // its trailer.
  GunzipStream(const ByteSink& sink, std::uint64_t max_bytes) : sink_(sink), max_bytes_(max_bytes) {
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) throw bad_gzip("decompressor set-up failed");
    // The first member's header, its comment among it (a reset drops the request, so a
    // later member's header is not read into it).
    header_.comment = reinterpret_cast<Bytef*>(comment_);
    // One byte less than the array, so the last byte stays zero and the text is terminated even
    // when zlib has to cut a long comment.
    header_.comm_max = sizeof comment_ - 1;
    inflateGetHeader(&zs_, &header_);
  }
  ~GunzipStream() {
    OPENSSL_cleanse(chunk_, sizeof chunk_);
    inflateEnd(&zs_);
  }
  // zlib holds pointers into this object (the header record and the comment buffer), so a copy
  // would leave them pointing at the wrong one.
  GunzipStream(const GunzipStream&) = delete;
  GunzipStream& operator=(const GunzipStream&) = delete;

  // Pieces may be cut anywhere, even inside a header or trailer, because zlib keeps its place
  // between calls. Each call uses up its whole input or throws, so the caller may reuse the buffer
  // afterwards.
  void feed(const unsigned char* data, std::size_t size) {
    if (size == 0) return;
    fed_ = true;
    zs_.next_in = const_cast<Bytef*>(data);
    zs_.avail_in = static_cast<uInt>(size);
    for (;;) {
      // A finished member is reset only when more bytes arrive, so input that ends exactly at a
      // member's end still counts as complete in finish(). Any bytes that do follow must start
      // another gzip member, or inflate reports them as bad data.
      if (member_done_) {
        if (zs_.avail_in == 0) return;
        if (inflateReset(&zs_) != Z_OK) throw bad_gzip("reset failed");  // a further member follows
        member_done_ = false;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(chunk_);
      zs_.avail_out = sizeof chunk_;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t produced = sizeof chunk_ - zs_.avail_out;
      // Checked before the sink is called, so the piece that would cross the limit is not handed
      // on at all. Subtracting is sound because written_ never exceeds max_bytes_, whereas adding
      // the two could overflow when the limit is the largest 64-bit value.
      if (produced > max_bytes_ - written_) {
        throw BackupError(BackupErrorCode::too_large, "The backup's database is larger than the " +
                                                          std::to_string(max_bytes_) +
                                                          " bytes this restore may write (size limit or free space)");
      }
      if (produced > 0) sink_(chunk_, produced);
      written_ += produced;
      if (rc == Z_STREAM_END) {
        member_done_ = true;
        continue;
      }
      // Reached when the last round filled the chunk exactly. If the input inflates to 65536
      // bytes, avail_out is 0 and zlib might hold more, so the loop calls again; with nothing left
      // it answers Z_BUF_ERROR, which here is no fault.
      if (rc == Z_BUF_ERROR) return;  // every input byte taken: the next piece goes on
      if (rc != Z_OK) throw bad_gzip(zs_.msg ? zs_.msg : "inflate error " + std::to_string(rc));
      // Spare room in the chunk shows that zlib has no output waiting, so with the input used up
      // there is nothing more to do until the next piece.
      if (zs_.avail_in == 0 && zs_.avail_out != 0) return;
    }
  }

  // Throws unless the input ended with a whole member.
  void finish() const {
    // Separates no input at all from input that stopped inside a member; member_done_ is false in
    // both cases.
    if (!fed_) throw bad_gzip("empty");
    if (!member_done_) throw bad_gzip("truncated");
  }

  // The first member's comment; empty when it has none (or one too long to be a mark).
  std::string first_comment() const {
    if (header_.done != 1 || header_.comment == Z_NULL) return {};
    const std::size_t n = strnlen(comment_, sizeof comment_);
    // A comment of up to 62 characters fits with its terminator in the 63 bytes zlib may fill. One
    // of 63 or more fills them all, gives n = 63 and is answered as empty, so a cut comment is
    // never taken for a whole one.
    return n + 1 < sizeof comment_ ? std::string(comment_, n) : std::string();
  }

 private:
  const ByteSink& sink_;
  const std::uint64_t max_bytes_;
  std::uint64_t written_ = 0;
  z_stream zs_{};
  bool fed_ = false;
  bool member_done_ = false;
  gz_header header_{};
  char comment_[64] = {};
  char chunk_[1 << 16];
};

}  // namespace

std::string gzip_decompress(std::string_view data) {
  std::string out;
  const ByteSink append = [&](const char* piece, std::size_t size) { out.append(piece, size); };
  GunzipStream gunzip(append, std::numeric_limits<std::uint64_t>::max());
  gunzip.feed(bytes(data), data.size());
  gunzip.finish();
  return out;
}

std::string encrypt_backup_bytes(std::string_view snapshot, std::string_view password, std::time_t now) {
  return seal_backup_member(gzip_compress(snapshot, static_cast<std::uint32_t>(now)), password);
}

namespace {

// AES-256-GCM over the bytes it is given, in order, under a fresh salt and nonce: the head
// first, each piece's ciphertext as it comes (GCM keeps the length), the tag last.
class BackupSealer {
 public:
  // Members are initialised in the order they are declared, not the order listed here: salt_ must
  // stay declared before key_, which is derived from it. A fresh salt and nonce per object keep a
  // key and nonce pair from being used twice, which GCM depends on.
  explicit BackupSealer(std::string_view password)
      : salt_(random_bytes(kBackupSaltSize)),
        key_{derive_backup_key(password, salt_)},
        nonce_(random_bytes(kBackupNonceSize)),
        ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
    if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kBackupNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, key_.key.data(), bytes(nonce_)) != 1) {
      crypto_failure("cipher set-up");
    }
  }

  std::string head() const {
    std::string out;
    put_u32_le(out, kBackupVersion);
    return out + salt_ + nonce_;
  }

  // The ciphertext of `plain`, written at `out` (as many bytes as `plain` has).
  void seal(std::string_view plain, unsigned char* out) {
    // Calls must follow the order of the bytes in the file, since cipher and tag both run on from
    // call to call. Empty input is skipped, as a deflate round may produce nothing.
    int len = 0;
    if (!plain.empty() && EVP_EncryptUpdate(ctx_.get(), out, &len, bytes(plain), static_cast<int>(plain.size())) != 1) {
      crypto_failure("encryption");
    }
  }

  // Ends the encryption, so it is called once, after the last seal(). GCM has no padding, so the
  // final step adds no ciphertext and rest only gives it somewhere to point.
  std::string tag() {
    unsigned char rest[16];
    int tail = 0;
    std::string out(kBackupTagSize, '\0');
    if (EVP_EncryptFinal_ex(ctx_.get(), rest, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBackupTagSize), bytes(out)) != 1) {
      crypto_failure("the authentication tag");
    }
    return out;
  }

 private:
  std::string salt_;
  KeyGuard key_;
  std::string nonce_;
  CipherCtx ctx_;
};

}  // namespace

// The result is the member's length plus 48 bytes: 32 of head and 16 of tag.
std::string seal_backup_member(std::string_view compressed, std::string_view password) {
  BackupSealer sealer(password);
  std::string out = sealer.head();
  const std::size_t body = out.size();
  out.resize(body + compressed.size());
  sealer.seal(compressed, bytes(out) + body);
  return out + sealer.tag();
}

std::uint64_t seal_backup_stream(const ByteSource& snapshot, std::string_view password, std::uint32_t mtime,
                                 std::string_view comment, const ByteSink& out) {
  BackupSealer sealer(password);
  std::uint64_t written = 0;
  std::string sealed;
  // Everything between head and tag passes through here, gzip header and trailer included, so it
  // is all encrypted and counted. The sink may be called with a size of 0 when deflate had no
  // output yet.
  const auto put = [&](std::string_view plain) {
    sealed.resize(plain.size());
    sealer.seal(plain, bytes(sealed));
    out(sealed.data(), sealed.size());
    written += sealed.size();
  };
  const std::string head = sealer.head();
  out(head.data(), head.size());
  written += head.size();
  put(gzip_header(mtime, comment));

  z_stream zs{};
  // -15: raw deflate over a full-size window, the gzip member's header and trailer ours.
  if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) crypto_failure("compression set-up");
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&zs, deflateEnd);
  std::string plain(1 << 20, '\0');
  std::string compressed(1 << 20, '\0');
  std::uint32_t crc = 0, size = 0;
  for (bool last = false; !last;) {
    const std::size_t n = snapshot(plain.data(), plain.size());
    // A read of 0 bytes marks the end and still makes one more pass, which lets deflate finish. A
    // source that gives 1 MiB, 1 MiB and 512 KiB takes four passes; an empty snapshot takes one
    // and still yields a valid member.
    last = n == 0;
    crc = static_cast<std::uint32_t>(crc32_z(crc, bytes(plain), n));
    size += static_cast<std::uint32_t>(n);  // modulo 2^32, as the trailer keeps it
    zs.next_in = bytes(plain);
    zs.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    do {
      zs.next_out = bytes(compressed);
      zs.avail_out = static_cast<uInt>(compressed.size());
      rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      // Only a stream error is fatal: Z_BUF_ERROR merely says that a further call, made because
      // the buffer had been exactly filled, found nothing to do.
      if (rc == Z_STREAM_ERROR) crypto_failure("compression");
      put(std::string_view(compressed.data(), compressed.size() - zs.avail_out));
    } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  OPENSSL_cleanse(compressed.data(), compressed.size());
  std::string trailer;
  put_u32_le(trailer, crc);
  put_u32_le(trailer, size);
  put(trailer);
  const std::string tag = sealer.tag();
  out(tag.data(), tag.size());
  return written + tag.size();
}

// Looks at the first four bytes only, so it can refuse a foreign file before the costly key
// derivation.
void check_backup_version(std::string_view encrypted) {
  if (encrypted.size() < 4)
    throw BackupError(BackupErrorCode::truncated, "Backup file too short for its version field");
  const std::uint32_t version = get_u32_le(encrypted.substr(0, 4));
  if (version != kBackupVersion) {
    throw BackupError(BackupErrorCode::unsupported_version, "Unsupported backup version: " + std::to_string(version));
  }
}

std::string decrypt_backup_stream(std::string_view head, std::string_view tag, const ByteSource& sealed,
                                  std::string_view password, const ByteSink& sink, std::uint64_t max_bytes) {
  // Comes before the size check, so a short file of another version is reported as unsupported and
  // not as truncated.
  check_backup_version(head);
  if (head.size() != kBackupHeadSize || tag.size() != kBackupTagSize) {
    throw BackupError(BackupErrorCode::truncated, "Backup file too short for its salt, nonce and tag");
  }
  const std::string_view salt = head.substr(4, kBackupSaltSize);
  const std::string_view nonce = head.substr(4 + kBackupSaltSize, kBackupNonceSize);
  // A copy, because the OpenSSL control call takes a pointer to non-const data.
  std::string expected_tag(tag);
  KeyGuard key{derive_backup_key(password, salt)};

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kBackupNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.key.data(), bytes(nonce)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBackupTagSize), expected_tag.data()) !=
          1) {
    crypto_failure("cipher set-up");
  }
  // The content is decompressed as it is decrypted, before the tag can be checked at the
  // end; a fault it shows waits for the tag, so that a wrong password or altered bytes are
  // always told as such, and the caller uses what the sink took only once this returns.
  GunzipStream gunzip(sink, max_bytes);
  std::optional<BackupError> content_fault;
  std::string sealed_piece(1 << 16, '\0');
  std::string plain(sealed_piece.size(), '\0');
  for (;;) {
    const std::size_t n = sealed(sealed_piece.data(), sealed_piece.size());
    if (n == 0) break;
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(sealed_piece), static_cast<int>(n)) != 1) {
      crypto_failure("decryption");
    }
    // After a content fault the decompressor gets no more input, but decryption goes on to the
    // end, since the tag covers every sealed byte. Only BackupError is held back; an exception of
    // another type from the sink leaves at once.
    if (!content_fault) {
      try {
        gunzip.feed(bytes(plain), static_cast<std::size_t>(len));
      } catch (const BackupError& e) {
        content_fault = e;
      }
    }
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain), &tail) != 1) {
    throw BackupError(BackupErrorCode::authentication_failed,
                      "Backup authentication failed: wrong password or damaged file");
  }
  // From here on the tag has verified, so a fault lies in what was sealed or in the size limit,
  // not in the password. finish() comes last, as a member cut short shows only once all input is
  // in.
  if (content_fault) throw *content_fault;
  gunzip.finish();
  return gunzip.first_comment();
}

std::string decrypt_backup_bytes(std::string_view encrypted, std::string_view password) {
  check_backup_version(encrypted);
  // The smallest file is 32 + 16 = 48 bytes. Without this check the subtraction below would wrap
  // around for a shorter one.
  if (encrypted.size() < kBackupHeadSize + kBackupTagSize) {
    throw BackupError(BackupErrorCode::truncated, "Backup file too short for its salt, nonce and tag");
  }
  std::string_view body = encrypted.substr(kBackupHeadSize, encrypted.size() - kBackupHeadSize - kBackupTagSize);
  // Each call takes bytes off the front of body, so this source can be read through only once; an
  // empty body gives 0, which ends the stream.
  const ByteSource sealed = [&](char* out, std::size_t room) {
    const std::size_t n = std::min(room, body.size());
    body.copy(out, n);
    body.remove_prefix(n);
    return n;
  };
  std::string snapshot;
  const ByteSink append = [&](const char* piece, std::size_t size) { snapshot.append(piece, size); };
  try {
    decrypt_backup_stream(encrypted.substr(0, kBackupHeadSize), encrypted.substr(encrypted.size() - kBackupTagSize),
                          sealed, password, append, std::numeric_limits<std::uint64_t>::max());
  } catch (...) {
    // By now the string may hold decrypted content that did not verify; it is wiped, and the
    // caller gets only the exception.
    OPENSSL_cleanse(snapshot.data(), snapshot.size());
    throw;
  }
  return snapshot;
}

}  // namespace nubelia
