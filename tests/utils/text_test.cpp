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
      {"\xC2\xA0" "B-1 2\xE3\x80\x80", "B-1 2"},            // no-break space, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\x83y\xC2\x85", "x\xE2\x80\x83y"},  // inner em space stays
      {"\xC3\xB1", "\xC3\xB1"},                           // a letter, not a space
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},           // zero-width space is no white space
  };
  for (const auto& c : cases) EXPECT_EQ(strip_unicode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace nubelia
