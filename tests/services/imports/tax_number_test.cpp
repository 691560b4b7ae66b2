// The import's own check of Spanish tax numbers.
#include <gtest/gtest.h>

#include "services/imports/tax_number.h"
#include "support/outcome_text.h"

namespace nubelia::imports {
namespace {

// The letter comes from the number modulo 23: 12345678 leaves 14, which is Z. For a NIE the prefix
// X, Y or Z first becomes 0, 1 or 2, so X1234567 leaves 19, which is L. The remainders 0 and 22
// cover both ends of the letter table.
TEST(SpanishNif, EveryCheckAndItsMessage) {
  // On success the text is the check letter, or empty for the B numbers. Spaces and hyphens are
  // removed before counting, but a tab is counted, hence "got 10". Ñ counts as one character
  // despite its two bytes.
  struct Case {
    std::string nif;
    bool ok;
    std::string text;
  } cases[] = {
      {"", false, "NIF is required"},
      {"   ", false, "NIF must be 9 characters, got 0"},
      {"12345678Z", true, "Z"},
      {" 1234 5678-z ", true, "Z"},
      {"12345678A", false, "Invalid NIF checksum. Expected letter: Z"},
      {"X1234567L", true, "L"},
      {"x1234567l", true, "L"},
      {"X1234567T", false, "Invalid NIE checksum. Expected letter: L"},
      {"Y1234567X", true, "X"},
      {"Z1234567R", true, "R"},
      {"XA234567L", false, "NIE must have 7 digits after the prefix letter"},
      {"B12345678", true, ""},
      {"B1234567.", true, ""},
      {"B1234567Q", true, ""},
      {"B12A45678", false, "CIF must have 7 digits after the letter"},
      {"K1234567L", false, "NIF must start with 8 digits"},
      {"M1234567L", false, "NIF must start with 8 digits"},
      {"123456789", false, "NIF must end with a letter"},
      {"1234567Z", false, "NIF must be 9 characters, got 8"},
      {"12345678\tZ", false, "NIF must be 9 characters, got 10"},
      {"12345678Ñ", false, "Invalid NIF checksum. Expected letter: Z"},
      {"00000000T", true, "T"},
      {"00000022E", true, "E"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::said(TaxNumberCheck::validate_spanish_nif(c.nif)), (std::pair<bool, std::string>{c.ok, c.text}))
        << "'" << c.nif << "'";
  }
}

}  // namespace
}  // namespace nubelia::imports
