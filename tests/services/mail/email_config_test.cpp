// SMTP account record, sender text, header encoding and the checks made before any
// connection (these never reach a server: the account points at a closed port).
#include <gtest/gtest.h>

#include <filesystem>

#include "services/mail/email_service.h"
#include "support/test_support.h"
#include "utils/errors.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// A key missing from the record takes its default, so an empty object gives a usable port and TLS
// setting but still no valid account: host, user and password stay empty.
TEST(SmtpConfigRecord, FromDictDefaultsAndPorts) {
  SmtpConfig empty = SmtpConfig::from_dict(Json::object());
  EXPECT_EQ(empty.port, 587);
  EXPECT_TRUE(empty.use_tls);
  EXPECT_TRUE(empty.host.empty() && empty.user.empty() && empty.password.empty() && empty.from_email.empty() &&
              empty.from_name.empty());
  EXPECT_FALSE(empty.is_valid());
  // An incomplete account is refused with the same code and text whether it was passed in empty or
  // never given.
  EXPECT_EQ(EmailService(empty).test_connection(),
            EmailResult(EmailRefusal::incomplete_config, "SMTP configuration is incomplete"));
  EXPECT_EQ(EmailService().test_connection(),
            EmailResult(EmailRefusal::incomplete_config, "SMTP configuration is incomplete"));

  struct Case {
    Json port;
    int expected;
  };
  // Text is trimmed before it is read as a number, and a fractional number loses its fraction
  // instead of being rounded: 465.9 gives 465, not 466.
  for (const Case& c : std::vector<Case>{{"2525", 2525}, {" 465 ", 465}, {465.9, 465}, {25, 25}}) {
    EXPECT_EQ(SmtpConfig::from_dict(Json{{"port", c.port}}).port, c.expected) << c.port.dump();
  }
  // A port that is present but unreadable throws instead of falling back to 587, and null counts
  // as present. The fraction accepted as a number is refused as text: "4.5" throws.
  for (const Json& bad : {Json("abc"), Json(nullptr), Json("4.5"), Json(""), Json::array()}) {
    EXPECT_THROW(SmtpConfig::from_dict(Json{{"port", bad}}), InvalidValueError) << bad.dump();
  }
}

TEST(SmtpConfigRecord, CompletenessAndRoundTrip) {
  SmtpConfig full("smtp.example.com", 587, "u@example.com", "pw");
  EXPECT_TRUE(full.is_valid());
  // Each copy spoils one field of a valid account, so the refusal can come from that field alone.
  // Port 0 counts as no port.
  SmtpConfig no_port = full;
  no_port.port = 0;
  EXPECT_FALSE(no_port.is_valid());
  SmtpConfig no_password = full;
  no_password.password = "";
  EXPECT_FALSE(no_password.is_valid());

  // Port and use_tls differ from their defaults (587 and true), so a value ignored on reading
  // would show in the result. The unknown key "other" must not survive the round trip.
  Json stored = {{"host", "h"},        {"port", 465},      {"user", "u@x.es"},
                 {"password", "p"},    {"use_tls", false}, {"from_email", "f@x.es"},
                 {"from_name", "Nom"}, {"other", 1}};
  Json back = SmtpConfig::from_dict(stored).to_dict();
  std::vector<std::string> keys;
  for (auto it = back.begin(); it != back.end(); ++it) keys.push_back(it.key());
  // The keys are compared as a sequence, so their order is part of what to_dict promises.
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "user", "password", "use_tls", "from_email", "from_name"}));
  EXPECT_EQ(back["port"], 465);
  EXPECT_EQ(back["use_tls"], false);
  EXPECT_EQ(back["from_name"], "Nom");
}

TEST(SmtpSenderText, FromAddressForms) {
  struct Case {
    std::string from_email, from_name, expected;
  };
  // The account's user stands in for an empty from_email. A display name with a comma is quoted,
  // since a bare comma would separate two addresses; quotes inside a name are escaped with a
  // backslash, and a name outside ASCII becomes a Base64 encoded word: "Ñu" is the bytes C3 91 75,
  // hence w5F1.
  for (const Case& c : std::vector<Case>{
           {"", "", "u@example.com"},
           {"", "Tienda Sol", "Tienda Sol <u@example.com>"},
           {"ventas@example.com", "", "ventas@example.com"},
           {"", "Sol, S.L.", "\"Sol, S.L.\" <u@example.com>"},
           {"", "Tienda \"Sol\"", "\"Tienda \\\"Sol\\\"\" <u@example.com>"},
           {"", "Ñu", "=?UTF-8?B?w5F1?= <u@example.com>"},
       }) {
    EmailService svc(SmtpConfig("h", 587, "u@example.com", "pw", true, c.from_email, c.from_name));
    EXPECT_EQ(svc.format_from_address(), c.expected) << c.from_name;
  }
}

TEST(SmtpHeaderText, EncodedWordsAndDispositions) {
  EXPECT_EQ(encode_header_words("Factura F-1"), "Factura F-1");
  EXPECT_EQ(encode_header_words("Año"), "=?UTF-8?B?QcOxbw==?=");
  // Long texts are split into several words, each within 75 characters and whole characters.
  std::string long_text;
  // Each ñ takes two bytes, 80 in all. A word spends 12 of its 75 characters on its frame, which
  // leaves room for 60 Base64 characters, or 45 bytes; whole characters bring that to 44, so two
  // words are needed and are enough.
  for (int i = 0; i < 40; ++i) long_text += "ñ";
  std::string encoded = encode_header_words(long_text);
  size_t start = 0;
  int words = 0;
  while (start < encoded.size()) {
    // Words are joined by a folded line break, three characters long, which is skipped to reach
    // the next word. The last word has no break after it and ends the loop.
    size_t end = encoded.find("\r\n ", start);
    std::string word = encoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_LE(word.size(), 75u);
    ++words;
    start = end == std::string::npos ? encoded.size() : end + 3;
  }
  EXPECT_EQ(words, 2);

  EXPECT_EQ(attachment_disposition("F1.pdf"), "attachment; filename=\"F1.pdf\"");
  EXPECT_EQ(attachment_disposition("a\"b.pdf"), "attachment; filename=\"a\\\"b.pdf\"");
  // Outside ASCII the name moves to the extended filename* form, percent-encoded from its UTF-8
  // bytes: ñ becomes %C3%B1 and the space %20.
  EXPECT_EQ(attachment_disposition("Año 1.pdf"), "attachment; filename*=UTF-8''A%C3%B1o%201.pdf");
}

// Gives each test a fresh folder with one file for each attachment rule, and a send whose account
// is complete, so that a refusal comes from the message and not from the account.
class EmailChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "f.pdf", "%PDF-1.4 x");
    write_file(dir_ / "F.PDF", "%PDF-1.4 x");
    write_file(dir_ / "f.pdf.txt", "x");
    write_file(dir_ / "noext", "x");
    // A name that is only a leading dot and letters has no extension for std::filesystem, so this
    // file is refused like "noext".
    write_file(dir_ / ".pdf", "x");
    write_file(dir_ / "empty.pdf", "");
    // The folder's name ends in .pdf, so only the check that the path is a regular file can refuse
    // it.
    fs::create_directories(dir_ / "folder.pdf");
  }
  EmailResult send(const std::string& to, const std::string& pdf, std::optional<std::string> subject = std::nullopt,
                   SmtpConfig config = SmtpConfig("127.0.0.1", 1, "u@example.com", "pw")) {
    return EmailService(config).send_invoice(to, "R", "F1", pdf, subject);
  }
  TempDir dir_;
};

TEST_F(EmailChecksTest, RefusalsBeforeConnecting) {
  std::string p = dir_.path().string() + "/";
  struct Case {
    std::string to, pdf, expected;
  };
  // Each row breaks one rule and keeps the other argument valid, so the exact text shows which
  // check answered. A comma-separated list is refused: one message goes to one recipient. Only the
  // last extension counts, so f.pdf.txt is a .txt file.
  for (const Case& c : std::vector<Case>{
           {"", p + "f.pdf", "Recipient email is required"},
           {"a@example.com\r\nBcc: x@evil.com", p + "f.pdf", "Invalid recipient email address"},
           {"a@example.com, b@example.com", p + "f.pdf", "Invalid recipient email address"},
           {"not-an-address", p + "f.pdf", "Invalid recipient email address"},
           {"a@example.com", "", "PDF path is required (empty value provided)"},
           {"a@example.com", p + "missing.pdf", "PDF file not found: " + p + "missing.pdf"},
           {"a@example.com", p + "folder.pdf", "PDF path is not a file: " + p + "folder.pdf"},
           {"a@example.com", p + "f.pdf.txt", "Attachment must be a .pdf file (got: .txt)"},
           {"a@example.com", p + "noext", "Attachment must be a .pdf file (got: no extension)"},
           {"a@example.com", p + ".pdf", "Attachment must be a .pdf file (got: no extension)"},
           {"a@example.com", p + "empty.pdf", "PDF file is empty (0 bytes): " + p + "empty.pdf"},
       }) {
    EXPECT_EQ(send(c.to, c.pdf), EmailResult(EmailRefusal::invalid_message, c.expected)) << c.to << " " << c.pdf;
  }
  // No account: nothing else is looked at.
  EXPECT_EQ(send("", "", std::nullopt, SmtpConfig("h", 587, "u", "")),
            EmailResult(EmailRefusal::incomplete_config, "SMTP configuration is incomplete"));
}

TEST_F(EmailChecksTest, LineBreaksInHeaderTextAreRefused) {
  std::string pdf = (dir_ / "f.pdf").string();
  EXPECT_EQ(send("a@example.com", pdf, std::string("Hi\r\nBcc: x@evil.com")),
            EmailResult(EmailRefusal::invalid_message, "Header text must not contain line breaks"));
  // The sender's name reaches a header too, and a lone line feed is refused just as a full CRLF
  // is.
  EXPECT_EQ(send("a@example.com", pdf, std::nullopt,
                 SmtpConfig("127.0.0.1", 1, "u@example.com", "pw", true, "", "Name\nBcc: x@evil.com")),
            EmailResult(EmailRefusal::invalid_message, "Header text must not contain line breaks"));
  // The file is really created, so that a missing file cannot be the reason for the refusal.
  fs::path odd = dir_ / "a\nb.pdf";
  write_file(odd, "%PDF");
  EXPECT_EQ(send("a@example.com", odd.string()),
            EmailResult(EmailRefusal::invalid_message, "Attachment file name must not contain line breaks"));
  // An upper-case extension passes the checks and fails only at the closed port.
  auto upper = send("a@example.com", (dir_ / "F.PDF").string());
  // Only the start of the message is compared, because the rest describes the connection failure.
  EXPECT_EQ(upper.message().rfind("Error sending email: ", 0), 0u) << upper.message();
}

}  // namespace
