#include "utils/text.h"

#include <gtest/gtest.h>

namespace nubelia {
namespace {

TEST(StripUnicode, RemovesEveryKindOfWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0"
       "B-1 2\xE3\x80\x80",
       "B-1 2"},                                                 // no-break space, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\x83y\xC2\x85", "x\xE2\x80\x83y"},  // inner em space stays
      {"\xC3\xB1", "\xC3\xB1"},                                  // a letter, not a space
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // zero-width space is no white space
  };
  for (const auto& c : cases) EXPECT_EQ(strip_unicode(c.in), c.out) << c.in;
}

TEST(ToLowerUnicode, LowersLettersBeyondAscii) {
  const std::pair<const char*, const char*> cases[] = {
      {"MENSUAL 2", "mensual 2"},
      {"ÑANDÚ", "ñandú"},
      {"ÇA À L'ÉS ΣΑ", "ça à l'és σα"},
      {"€ 5", "€ 5"},  // no case
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},  // a stray byte stays as it is
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower_unicode(in), out) << in;
}

}  // namespace
}  // namespace nubelia
