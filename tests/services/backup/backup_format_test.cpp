// The backup file format: sizes, header bytes, the version check, tampering, passwords.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/backup/backup_format.h"
#include "services/backup/backup_hooks.h"
#include "services/backup/backups.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace std::string_literals;

namespace {

// Reads four bytes as a little-endian number, going from the highest byte down. The cast to
// unsigned char matters where char is signed: a byte 0xFF would otherwise widen to all ones and
// spoil the higher bits. Bytes 01 02 00 00 give 513. The caller makes sure that at + 4 lies within
// the string.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// A xorshift generator with a fixed, non-zero start, since zero would stay zero for ever. The same
// length gives the same bytes on each run, and they hardly compress, so large inputs stay large
// once deflated. A shorter result is the beginning of a longer one.
std::string pseudo_random(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// A file's content opened as the restore opens it, streamed: the snapshot and the first
// member's comment.
std::pair<std::string, std::string> open_streamed(const std::string& file, const std::string& password) {
  // Cuts off the head in front and the tag behind, which the decryption takes separately. The file
  // must be at least as long as the two together, or the subtraction wraps around.
  std::string_view sealed =
      std::string_view(file).substr(kBackupHeadSize, file.size() - kBackupHeadSize - kBackupTagSize);
  std::string content;
  const std::string comment = decrypt_backup_stream(
      std::string_view(file).substr(0, kBackupHeadSize), std::string_view(file).substr(file.size() - kBackupTagSize),
      [&](char* out, std::size_t room) {
        // Hands out at most the room offered and moves the view on. At the end of the data it
        // returns 0, which tells the reader that there is no more.
        const std::size_t n = std::min(room, sealed.size());
        sealed.copy(out, n);
        sealed.remove_prefix(n);
        return n;
      },
      password, [&](const char* piece, std::size_t size) { content.append(piece, size); }, 1u << 30);
  return {content, comment};
}

}  // namespace

TEST(BackupFormat, GzipMemberCarriesTheHeaderFieldsAndTrailer) {
  // The s suffix keeps the zero byte inside the text, giving 25 characters. A plain C string would
  // end after the first 15.
  const std::string data = "SQLite format 3\0 and more"s;
  const std::uint32_t mtime = 1741941015;
  const std::string gz = gzip_compress(data, mtime);
  // Ten header bytes and eight trailer bytes are the least a member can have around its body. The
  // check stops the test here, because the fixed offsets below would read outside a shorter
  // string.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1F);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8B);
  EXPECT_EQ(gz[2], 8);                                // deflate
  EXPECT_EQ(gz[3], 0);                                // no name, comment, extra field or header CRC
  EXPECT_EQ(u32_at(gz, 4), mtime);                    // modification time
  EXPECT_EQ(gz[8], 2);                                // maximum compression
  EXPECT_EQ(static_cast<unsigned char>(gz[9]), 255);  // unknown system
  // The trailer's checksum and length describe the data before compression, so both are compared
  // with the input and not with the deflated bytes.
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  EXPECT_EQ(u32_at(gz, gz.size() - 8), crc);
  EXPECT_EQ(u32_at(gz, gz.size() - 4), data.size());
  EXPECT_EQ(gzip_decompress(gz), data);
  // Several members read as their contents joined.
  EXPECT_EQ(gzip_decompress(gz + gzip_compress("tail", 0)), data + "tail");
}

// A member with a comment (the mark of a checked image) is the same deflate body behind a
// longer header: any gzip reader takes its content, and the decryption tells the comment of
// the first member only.
TEST(BackupFormat, ACommentedMemberKeepsItsContentAndTellsItsComment) {
  const std::string data = pseudo_random(200000);
  // Deflated once and wrapped twice, so the two members can differ in their headers alone.
  const DeflatedBody body = deflate_body(data);
  const std::string plain = gzip_member(body, 1000);
  const std::string marked = gzip_member(body, 1000, kCheckedSnapshotComment);
  EXPECT_EQ(plain, gzip_compress(data, 1000));
  EXPECT_EQ(marked[3], 0x10);  // FCOMMENT
  // The comment starts right after the ten fixed header bytes and ends with a zero byte, which is
  // part of what is compared.
  EXPECT_EQ(marked.substr(10, kCheckedSnapshotComment.size() + 1), std::string(kCheckedSnapshotComment) + '\0');
  // Past the comment and its zero byte, the marked member must match the plain one from offset 10
  // on, trailer included, since the trailer covers the content and not the header.
  EXPECT_EQ(marked.substr(10 + kCheckedSnapshotComment.size() + 1), plain.substr(10));
  EXPECT_EQ(gzip_decompress(marked), data);
  struct Row {
    const char* what;
    std::string member;
    std::string comment;
  };
  // The last row joins two members, so its content is the data twice, 400000 bytes, while its
  // comment stays empty because the first member has none.
  const std::vector<Row> rows = {{"plain", plain, ""},
                                 {"marked", marked, std::string(kCheckedSnapshotComment)},
                                 {"mark on a later member only", plain + marked, ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string file = seal_backup_member(row.member, "pw");
    const auto [content, comment] = open_streamed(file, "pw");
    EXPECT_EQ(comment, row.comment);
    EXPECT_EQ(content, gzip_decompress(row.member));
  }
}

// A backup sealed as its snapshot streams by holds the one gzip member of the whole snapshot,
// its comment and its mtime, whatever the pieces the snapshot comes in: the restore reads it
// as it reads one sealed whole.
TEST(BackupFormat, AStreamedSealHoldsTheWholeSnapshotInAnyPieces) {
  struct Row {
    const char* what;
    std::string snapshot;
    std::size_t piece;  // the most the source gives at a time
    std::string comment;
  };
  // The sizes cover an empty source, pieces far smaller than the input, and inputs of several
  // megabytes that compress hardly at all or almost entirely.
  const std::vector<Row> rows = {
      {"empty", "", 7, ""},
      {"one byte at a time", pseudo_random(5000), 1, ""},
      {"odd pieces", pseudo_random(300001), 4099, std::string(kCheckedSnapshotComment)},
      {"several compression buffers", pseudo_random(3 << 20), 1 << 20, std::string(kCheckedSnapshotComment)},
      {"repetitive", std::string(5 << 20, 'a'), 65536, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string_view left = row.snapshot;
    std::string file;
    const std::uint64_t size = seal_backup_stream(
        [&](char* out, std::size_t room) {
          // Gives the least of the room offered, the row's piece and what is left. With 300001
          // bytes in pieces of 4099, and room enough, that is 73 full pieces, then 774 bytes, then
          // 0 for the end.
          const std::size_t n = std::min({room, row.piece, left.size()});
          left.copy(out, n);
          left.remove_prefix(n);
          return n;
        },
        "pw", 1234, row.comment, [&](const char* data, std::size_t n) { file.append(data, n); });
    // The returned size must equal the bytes handed to the sink, head and tag included, so a
    // caller can report it without measuring the file.
    EXPECT_EQ(size, file.size());
    check_backup_version(file);
    // The streamed file is opened both ways, streamed and whole, so neither reader can depend on
    // how the file was sealed.
    const auto [member, comment] = open_streamed(file, "pw");
    EXPECT_EQ(comment, row.comment);
    EXPECT_EQ(member, row.snapshot);
    EXPECT_EQ(decrypt_backup_bytes(file, "pw"), row.snapshot);
    EXPECT_THROW(decrypt_backup_bytes(file, "other"), BackupError);
  }
}

TEST(BackupFormat, FileLayoutAndSizes) {
  const std::time_t now = 1741941015;
  for (std::size_t n : {0u, 1u, 5000u, 300000u}) {
    const std::string snapshot = pseudo_random(n);
    const std::string file = encrypt_backup_bytes(snapshot, "pw", now);
    SCOPED_TRACE(n);
    // The version is 1 as four little-endian bytes. The explicit length is needed because the text
    // contains zero bytes.
    EXPECT_EQ(file.substr(0, 4), std::string("\x01\x00\x00\x00", 4));
    // Compression at level 9 is deterministic: the body is exactly as long as the member.
    EXPECT_EQ(file.size(), 48 + gzip_compress(snapshot, static_cast<std::uint32_t>(now)).size());
    EXPECT_EQ(decrypt_backup_bytes(file, "pw"), snapshot);
  }
  // The 20 gzip bytes for an empty snapshot are a 10-byte header, a 2-byte empty deflate body and
  // the 8-byte trailer.
  EXPECT_EQ(encrypt_backup_bytes("", "pw", now).size(), 68u);  // 32 head + 20 gzip + 16 tag
}

// Snapshot, password and time are the same for both files, so any difference has to come from the
// salt and nonce drawn for each file. The offsets give the layout: version 0 to 3, salt 4 to 19,
// nonce 20 to 31, sealed content from 32.
TEST(BackupFormat, TwoFilesOfOneSnapshotDifferAfterTheVersion) {
  const std::string a = encrypt_backup_bytes("same", "pw", 1000);
  const std::string b = encrypt_backup_bytes("same", "pw", 1000);
  EXPECT_EQ(a.substr(0, 4), b.substr(0, 4));
  EXPECT_NE(a.substr(4, 16), b.substr(4, 16));    // salt
  EXPECT_NE(a.substr(20, 12), b.substr(20, 12));  // nonce
  EXPECT_NE(a.substr(32), b.substr(32));
}

TEST(BackupFormat, AnyAlterationIsRefused) {
  const std::string file = encrypt_backup_bytes("a small snapshot", "pw", 1000);
  // Starts at 4 because a changed version byte is refused earlier and with another code. From
  // there on, one flipped bit in the salt, nonce, sealed content or tag must end in the same
  // authentication error.
  for (std::size_t at = 4; at < file.size(); ++at) {
    std::string bad = file;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    try {
      decrypt_backup_bytes(bad, "pw");
      ADD_FAILURE() << "flipped byte " << at << " was accepted";
    } catch (const BackupError& e) {
      EXPECT_EQ(e.code(), BackupErrorCode::authentication_failed) << at;
    }
  }
  struct Row {
    const char* what;
    std::string content;
    BackupErrorCode code;
  };
  // Length decides the code. Three bytes cannot hold a version, and 40 are short of the 48 that
  // head and tag need, so both are truncated. A file with one byte cut is still long enough to be
  // tried and then fails authentication, because its last 16 bytes are no longer the tag.
  const std::vector<Row> rows = {
      {"byte appended", file + "x", BackupErrorCode::authentication_failed},
      {"last byte cut", file.substr(0, file.size() - 1), BackupErrorCode::authentication_failed},
      {"three bytes", file.substr(0, 3), BackupErrorCode::truncated},
      {"head without tag", file.substr(0, 40), BackupErrorCode::truncated},
      {"other password", file, BackupErrorCode::authentication_failed},
  };
  for (const auto& row : rows) {
    try {
      // The label is turned into a std::string so that the text is compared and not two pointers.
      // "Pw" differs from the right password in case alone.
      decrypt_backup_bytes(row.content, std::string(row.what) == "other password" ? "Pw" : "pw");
      ADD_FAILURE() << row.what << " was accepted";
    } catch (const BackupError& e) {
      EXPECT_EQ(e.code(), row.code) << row.what;
    }
  }
}

TEST(BackupFormat, OtherVersionIsRefusedBeforeAnyKeyIsDerived) {
  test::TempDir dir;
  int password_reads = 0;
  BackupHooks hooks;
  // Counts how often the password is asked for, which stands for the start of a key derivation.
  hooks.settings = test::backup_settings([&]() -> std::optional<std::string> {
    ++password_reads;
    return std::nullopt;
  });
  const Backups backups =
      Backups::make((dir / "invoices.db").string(), "account-key", "https://127.0.0.1:9", (dir / "b").string(), hooks);
  // One content is the bare version and the other is 64 bytes, long enough for head and tag. Both
  // must give the version error, so the version is judged before the length.
  for (const std::string& content :
       {std::string("\x02\x00\x00\x00", 4), std::string("\x02\x00\x00\x00", 4) + std::string(60, 'x')}) {
    try {
      backups.maker->decrypt_backup(content);
      ADD_FAILURE() << "version 2 accepted";
    } catch (const BackupError& e) {
      EXPECT_STREQ(e.what(), "Unsupported backup version: 2");
      EXPECT_EQ(e.code(), BackupErrorCode::unsupported_version);
    }
  }
  EXPECT_EQ(password_reads, 0);
}

TEST(BackupFormat, CustomPasswordAndAccountKeyDoNotOpenEachOthersFiles) {
  test::TempDir dir;
  std::optional<std::string> custom;
  BackupHooks hooks;
  // The lambda reads the variable anew on each call, so assigning custom below changes the
  // password of the same backups object without rebuilding it.
  hooks.settings = test::backup_settings([&] { return custom; });
  const Backups backups =
      Backups::make((dir / "invoices.db").string(), "account-key", "https://127.0.0.1:9", (dir / "b").string(), hooks);
  const std::string under_key = backups.maker->encrypt_backup("by key");
  custom = "my own password";
  const std::string under_custom = backups.maker->encrypt_backup("by custom");
  // With a custom password set, a file under the account key does not open: there is no second try
  // with the other password. The reverse is checked once custom is reset.
  EXPECT_THROW(backups.maker->decrypt_backup(under_key), BackupError);
  EXPECT_EQ(backups.maker->decrypt_backup(under_custom), "by custom");
  EXPECT_EQ(decrypt_backup_bytes(under_custom, "my own password"), "by custom");
  custom.reset();
  EXPECT_THROW(backups.maker->decrypt_backup(under_custom), BackupError);
  EXPECT_EQ(backups.maker->decrypt_backup(under_key), "by key");
  // An empty custom password counts as none.
  custom = "";
  EXPECT_EQ(backups.maker->decrypt_backup(under_key), "by key");
  // A new account key applies to the next derivation.
  backups.state->set_account_key("another key");
  // The custom password is still empty here, so the new account key is the one tried, and a file
  // sealed under the former key no longer opens.
  EXPECT_THROW(backups.maker->decrypt_backup(under_key), BackupError);
}
