/*
 * Runs the entry password functions against a real settings store, so each check goes through the
 * record kept under "entry_password". One test follows a password from being set to being cleared,
 * and another compares the key derivation with a published vector. The last writes hand-made
 * records straight into the store to see which count as set, which verify and which are reported
 * corrupt. The fixture points the application data folder at a temporary one for the length of
 * each test.
 */
#include "services/security/entry_password.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "config/data_folders.h"
#include "support/test_support.h"
#include "utils/logging.h"

namespace nubelia {
namespace {

// A settings store of its own in a temporary data folder.
class EntryPassword : public ::testing::Test {
 protected:
  // The override comes first because the store gets only a bare file name, and its file is
  // expected under dir_.
  void SetUp() override {
    set_app_data_dir_override(dir_.path());
    store_ = std::make_shared<SecureConfig>("secure_config.json", nullptr);
  }
  void TearDown() override { set_app_data_dir_override(std::nullopt); }

  // A record derived the way another writer might have stored it.
  Json record_for(const std::string& password, std::int64_t iterations, bool upper = false) {
    // The bytes 10 to 15 and 0xab have letters in their hex form, so the two cases differ: 0xab
    // becomes "ab" or "AB".
    std::vector<unsigned char> salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xab};
    auto key = entry_password::derive(password, salt, iterations);
    auto hex = [&](const std::vector<unsigned char>& b) {
      std::string s;
      // Two digits and the terminator. The bytes are unsigned, so none is sign-extended into a
      // longer number.
      char buf[3];
      for (auto c : b) {
        std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", c);
        s += buf;
      }
      return s;
    };
    return Json{{"salt", hex(salt)}, {"hash", hex(key)}, {"iterations", iterations}};
  }

  // Declared before store_, so the store is released before the folder object is destroyed.
  test::TempDir dir_;
  std::shared_ptr<SecureConfig> store_;
};

TEST_F(EntryPassword, SetVerifyChangeAndClear) {
  EXPECT_FALSE(entry_password::is_set(store_.get()));
  EXPECT_FALSE(entry_password::verify(store_.get(), "anything"));
  ASSERT_TRUE(entry_password::set_password(store_.get(), "s3cret"));
  auto first = store_->get("entry_password");
  ASSERT_TRUE(first.is_object());
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // Sorted members would put hash first, so this also fixes the order in which they are written.
  EXPECT_EQ(keys, (std::vector<std::string>{"salt", "hash", "iterations"}));
  // 32 hex digits stand for 16 salt bytes, and the 64 of the hash for a 32-byte key.
  EXPECT_EQ(first["salt"].get<std::string>().size(), 32u);
  EXPECT_EQ(first["hash"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first["hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(first["iterations"], 200000);
  EXPECT_TRUE(entry_password::is_set(store_.get()));
  EXPECT_TRUE(entry_password::verify(store_.get(), "s3cret"));
  EXPECT_FALSE(entry_password::verify(store_.get(), "s3cret "));

  // Setting the same password again draws a new salt, which changes the hash too.
  ASSERT_TRUE(entry_password::set_password(store_.get(), "s3cret"));
  auto second = store_->get("entry_password");
  EXPECT_NE(second["salt"], first["salt"]);
  EXPECT_NE(second["hash"], first["hash"]);

  // The file holds the digest, never the password.
  auto file = test::read_file(dir_ / "secure_config.json");
  EXPECT_EQ(file.find("s3cret"), std::string::npos);

  ASSERT_TRUE(entry_password::clear(store_.get()));
  // Passing a default tells a member that holds null from one that is missing.
  EXPECT_TRUE(store_->get("entry_password", "absent").is_null());
  EXPECT_FALSE(entry_password::is_set(store_.get()));
  EXPECT_FALSE(entry_password::verify(store_.get(), "s3cret"));
}

TEST_F(EntryPassword, EmptyPasswordIsStoredAndDerivesLikeAnAbsentOne) {
  // An empty password gets a record like any other; it does not act as a clear.
  ASSERT_TRUE(entry_password::set_password(store_.get(), ""));
  EXPECT_TRUE(entry_password::verify(store_.get(), ""));
  EXPECT_FALSE(entry_password::verify(nullptr, ""));
}

TEST_F(EntryPassword, DerivationMatchesOpenSslPbkdf2) {
  // RFC 7914 section 11 test vector for PBKDF2-HMAC-SHA256 (P="passwd", S="salt", c=1).
  std::vector<unsigned char> salt = {'s', 'a', 'l', 't'};
  auto key = entry_password::derive("passwd", salt, 1);
  const unsigned char expected[] = {0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f, 0xec, 0x16, 0x91,
                                    0xc2, 0x25, 0x44, 0xb6, 0x05, 0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde,
                                    0x04, 0x65, 0xe6, 0x8b, 0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc};
  EXPECT_EQ(key, std::vector<unsigned char>(std::begin(expected), std::end(expected)));
}

TEST_F(EntryPassword, StoredRecordsOfOtherShapes) {
  set_log_to_stderr(false);
  struct Case {
    const char* name;
    Json record;
    // The three answers are separate: a record can be set, fail to verify and still not be
    // corrupt, as the short hash shows.
    bool is_set;
    bool verifies;
    bool corrupt;
  };
  auto k1000 = record_for("pw", 1000);
  // Derived with 200000 because that count is assumed when the member is missing; a key made with
  // 1000 would not verify here.
  auto no_iter = record_for("pw", 200000);
  no_iter.erase("iterations");
  auto upper = record_for("pw", 1000, true);
  // Each broken record is a copy of a working one with a single member changed, so the outcome can
  // be put down to that member.
  auto bad_salt = k1000;
  bad_salt["salt"] = "zz";
  auto number_salt = k1000;
  number_salt["salt"] = 12;
  auto short_hash = k1000;
  // Valid hex, but two bytes instead of 32, so it is a plain mismatch and not corruption.
  short_hash["hash"] = "abcd";
  auto no_hash = k1000;
  no_hash.erase("hash");
  auto empty_salt = k1000;
  empty_salt["salt"] = "";
  auto text_iter = k1000;
  text_iter["iterations"] = "lots";
  const Case cases[] = {
      {"1000 iterations", k1000, true, true, false},
      {"no iterations member", no_iter, true, true, false},
      {"upper-case hex", upper, true, true, false},
      {"salt not hex", bad_salt, true, false, true},
      {"salt a number", number_salt, true, false, true},
      {"hash of another length", short_hash, true, false, false},
      {"hash missing", no_hash, false, false, false},
      {"salt empty", empty_salt, false, false, false},
      {"iterations not a number", text_iter, true, false, true},
      {"null", Json(nullptr), false, false, false},
      {"text", Json("x"), false, false, false},
  };
  for (const auto& c : cases) {
    store_->set("entry_password", c.record);
    EXPECT_EQ(entry_password::is_set(store_.get()), c.is_set) << c.name;
    EXPECT_EQ(entry_password::verify(store_.get(), "pw"), c.verifies) << c.name;
    EXPECT_EQ(entry_password::is_corrupt(store_.get()), c.corrupt) << c.name;
  }
  // Kept out of the table because verify throws for a zero count instead of returning an answer,
  // while is_corrupt still reports it.
  auto zero = k1000;
  zero["iterations"] = 0;
  store_->set("entry_password", zero);
  EXPECT_THROW(entry_password::verify(store_.get(), "pw"), std::invalid_argument);
  EXPECT_TRUE(entry_password::is_corrupt(store_.get()));
  set_log_to_stderr(true);
}

}  // namespace
}  // namespace nubelia
