/*
 * Runs the validators for tax numbers, IBANs, e-mail addresses and phones over tables of texts
 * with the expected answer. Each loop uses non-fatal checks and prints the text in quotes, so one
 * run shows every failing row and stray blanks are visible. Several rules differ between
 * validators, such as whether an empty text passes, so a rule seen in one table should not be
 * carried over to another.
 */
#include "utils/validators.h"

#include <gtest/gtest.h>

#include <string>

namespace nubelia {
namespace {

// Row shared by most tables; the text is a plain pointer, so it suits literals and not strings
// built on the spot.
struct Case {
  const char* text;
  bool valid;
};

TEST(Validators, Nif) {
  // Spaces and hyphens are dropped and case is ignored, but dots and tabs are refused. The DNI
  // letter follows from the number modulo 23: 12345678 leaves 14, which is Z, while 00000000 and
  // 00000023 both leave 0, which is T. For a CIF only the first letter, the length and the kind of
  // last character count, so B12345678 passes here although its computed control digit would be 4.
  const Case cases[] = {// DNI
                        {"12345678Z", true},
                        {"12345678A", false},
                        {"  12345678-z  ", true},
                        {"12 345 678 z", true},
                        {"12.345.678-Z", false},
                        {"00000000T", true},
                        {"00000023T", true},
                        {"99999999R", true},
                        {"12345678\tZ", false},
                        {"1234567Z", false},
                        {"123456789Z", false},
                        // NIE
                        {"X1234567L", true},
                        {"x1234567l", true},
                        {"X-1234567-L", true},
                        {"Y1234567X", true},
                        {"Z1234567R", true},
                        {"X1234567A", false},
                        {"W1234567L", false},
                        // CIF, shape only
                        {"B12345678", true},
                        {"B1234567J", true},
                        {"B1234567A", true},
                        {"b-1234567-0", true},
                        {"B1234567K", false},
                        {"A123456789", false},
                        {"B123456", false},
                        {"I1234567A", false},
                        {"K12345678", false},
                        {"L12345678", false},
                        {"M12345678", false},
                        {"O12345678", false},
                        {"T12345678", false},
                        {"N1234567J", true},
                        {"W12345670", true},
                        // nothing usable
                        {"", false},
                        {"   ", false},
                        {"-", false},
                        {"Ñ1234567A", false}};
  for (const auto& c : cases) EXPECT_EQ(validate_nif(c.text), c.valid) << "'" << c.text << "'";
}

// The CIF's control character computed: a digit, a letter or either by the first letter.
TEST(Validators, NifWithItsControlCharacter) {
  // For 7654321 the second, fourth and sixth digits add up to 12. The others are doubled and their
  // digits summed: 5 + 1 + 6 + 2 = 14. The total 26 needs 4 to reach the next ten, so B76543214
  // passes. G takes the 4 or its letter D, A refuses the letter, and Q takes only the letter, H
  // for 8.
  const Case cases[] = {{"B76543214", true}, {"b-7654321 4", true}, {"B87654321", false}, {"B76543215", false},
                        {"Q2826000H", true}, {"Q28260008", false},  {"A1234567D", false}, {"G12345674", true},
                        {"G1234567D", true}, {"G1234567E", false},  {"12345678Z", true},  {"12345678A", false},
                        {"X1234567L", true}, {"", false},           {"XXXX", false}};
  for (const auto& c : cases) EXPECT_EQ(validate_nif_control(c.text), c.valid) << "'" << c.text << "'";
}

TEST(Validators, CheckLettersDirectly) {
  EXPECT_TRUE(validate_dni_letter("12345678Z"));
  EXPECT_FALSE(validate_dni_letter("1234567Z"));
  // X stands for a leading 0, so the number is 1234567, which leaves 19 modulo 23 and gives L.
  EXPECT_TRUE(validate_nie_letter("X1234567L"));
  // A first character other than X, Y or Z adds no digit.
  EXPECT_TRUE(validate_nie_letter("A1234567L"));
  // A letter among the digits is answered with false, not with a conversion error.
  EXPECT_FALSE(validate_nie_letter("X12A4567L"));
}

TEST(Validators, Iban) {
  // Only the shape is checked: the first two rows differ in the last digit alone, so both cannot
  // have a correct checksum, yet both pass. ES needs exactly 24 characters with digits after the
  // country code; other countries may have letters there and run from 15 to 34 characters.
  const Case cases[] = {{"ES9121000418450200051332", true},
                        {"ES9121000418450200051333", true},
                        {"es91 2100 0418 4502 0005 1332", true},
                        {"ES91-2100-0418-4502-0005-1332", true},
                        {"  ES9121000418450200051332 ", true},
                        {"ES912100041845020005133", false},
                        {"ES91210004184502000513321", false},
                        {"ES9121000418450200O51332", false},
                        {"DE89370400440532013000", true},
                        {"GB82WEST12345698765432", true},
                        {"DE8937040044053", true},
                        {"DE893704004405", false},
                        {"DE89AB12345678901234567890123456", true},      // 32
                        {"DE89AB1234567890123456789012345678", true},    // 34
                        {"DE89AB12345678901234567890123456789", false},  // 35
                        {"D189370400440532013000", false},
                        {"DE8X370400440532013000", false},
                        {"DE89370400440532013.00", false},
                        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(validate_iban(c.text), c.valid) << "'" << c.text << "'";
}

TEST(Validators, Email) {
  // An empty text passes, so the field can be left blank, but one made of spaces does not. Blanks
  // around an address are ignored. The last part of the domain needs at least two letters, while a
  // lone hyphen before it is accepted.
  const Case cases[] = {{"", true},
                        {"ana@example.com", true},
                        {"  Ana.Lopez+fact@Sub.Example.ES  ", true},
                        {"a_b%c-d@mail-server.co", true},
                        {"ana@example.c", false},
                        {"ana@example", false},
                        {"ana@exam_ple.com", false},
                        {"ana@@example.com", false},
                        {"@example.com", false},
                        {"ana@.com", false},
                        {"ana@-.com", true},
                        {"ana example@x.com", false},
                        {"ana@example.c0m", false},
                        {"ana@example.com.", false},
                        {"   ", false},
                        {"ana\xc3\xb1@example.com", false}};
  for (const auto& c : cases) EXPECT_EQ(validate_email(c.text), c.valid) << "'" << c.text << "'";
  // The longest address a mail server takes, and one character more.
  const std::string longest = std::string(64, 'a') + "@" + std::string(186, 'b') + ".es";
  // 64 + 1 + 186 + 3 = 254 characters; this ties the sample to the constant, so changing the limit
  // stops the test here.
  ASSERT_EQ(longest.size(), kMaxEmailLength);
  EXPECT_TRUE(validate_email(longest));
  EXPECT_FALSE(validate_email("a" + longest));
}

// The address a user types to send an invoice to, checked in one pass: any length is
// answered (a backtracking matcher overflowed its stack on 100,000 characters).
TEST(Validators, PlainEmailAddress) {
  const std::string longest = std::string(64, 'a') + "@" + std::string(186, 'b') + ".es";
  const std::string huge(100000, 'a');
  // Looser on characters than validate_email, as ñ and a one-letter ending pass, but an empty text
  // fails and a trailing newline is not trimmed away. The domain needs a dot with something on
  // both sides: ".b.c" has one in its second dot, ".b" has none.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"x@y.org", true},
      {"ñ+x@y.z.org", true},
      {"a@b.c", true},
      {"a@.b.c", true},
      {longest, true},
      {"a" + longest, false},
      {huge + "@example.es", false},
      {"a@" + huge + ".es", false},
      {std::string(100000, '@'), false},
      {"", false},
      {"a@b", false},
      {"a@b.", false},
      {"a@.b", false},
      {"@b.org", false},
      {"a@@b.org", false},
      {"a@b@c.org", false},
      {"a b@c.org", false},
      {"a@b\t.org", false},
      {"a@b.org\n", false},
      {"a@b.org\x1f", false},
  };
  for (const auto& c : cases) {
    // Prints the first 40 characters and the size, so a failing row of 100,000 characters stays
    // readable.
    EXPECT_EQ(is_plain_email_address(c.text), c.valid) << "'" << c.text.substr(0, 40) << "' " << c.text.size();
  }
}

TEST(Validators, Phone) {
  // Between 9 and 15 digits must remain once white space, parentheses and hyphens are dropped;
  // dots are refused. One plus is allowed, at the front, and does not count towards the 15. As
  // with validate_email, an empty text passes and a blank one fails.
  const Case cases[] = {{"", true},
                        {"+34 (933) 456-789", true},
                        {"933456789", true},
                        {"933.456.789", false},
                        {"93345678", false},
                        {"123456789012345", true},
                        {"1234567890123456", false},
                        {"+123456789012345", true},
                        {"93+3456789", false},
                        {"++933456789", false},
                        {" 933\t456\n789 ", true},
                        {"   ", false},
                        {"93345678a", false}};
  for (const auto& c : cases) EXPECT_EQ(validate_phone(c.text), c.valid) << "'" << c.text << "'";
}

}  // namespace
}  // namespace nubelia
