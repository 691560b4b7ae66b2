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

// Every CSV the system writes: a text a spreadsheet would run gets an apostrophe, which
// the CSV reader drops again, so an exported file imports as it was.
TEST(SpreadsheetCellText, GuardsFormulasAndReadsBack) {
  const struct {
    const char* text;
    const char* cell;
  } cases[] = {
      {"=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"+34 600 111 222", "'+34 600 111 222"},
      {"-Proveedor", "'-Proveedor"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "'\rx"},
      {"-", "'-"},
      {"+", "'+"},
      {"-12,50", "-12,50"},
      {"+34600111222", "+34600111222"},
      {"-1.234,56", "-1.234,56"},
      {"Taller = 1", "Taller = 1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spreadsheet_cell_text(c.text), c.cell) << c.text;
    EXPECT_EQ(without_spreadsheet_guard(c.cell), c.text) << c.text;
  }
  // An apostrophe the user typed before plain text or a number stays.
  EXPECT_EQ(without_spreadsheet_guard("'Taller"), "'Taller");
  EXPECT_EQ(without_spreadsheet_guard("'-12"), "'-12");
}

}  // namespace
}  // namespace nubelia
