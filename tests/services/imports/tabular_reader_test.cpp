// Reading CSV rows (delimiters, BOM, quoting, empty lines, keying), the file-kind test,
// the header normalisation and the cell converters.
#include <gtest/gtest.h>

#include "services/imports/import_layouts.h"
#include "services/imports/imports_test_support.h"
#include "services/imports/tabular_reader.h"

namespace nubelia::imports {
namespace {

using test::read_all;
using test::write_text_file;

// Most CSV cases ask for these two keys. A requested key appears in each row even when the file
// has no such column, with an empty value, so the expected maps must list both.
const std::vector<std::string> kCodeName = {"code", "name"};

// The test ignores case and looks at the last path component alone, so "dir.xlsx/a" does not
// count. A name that is just ".xlsx" has no stem and therefore no suffix.
TEST(FileKind, SuffixDecidesWorkbookOrCsv) {
  struct Case {
    const char* path;
    bool xlsx;
  } cases[] = {{"a.xlsx", true}, {"/x/B.XLSX", true}, {"a.xlsm", true}, {"a.xls", false},      {"a.csv", false},
               {"a.txt", false}, {"noext", false},    {".xlsx", false}, {"dir.xlsx/a", false}, {"a.", false}};
  for (const auto& c : cases) EXPECT_EQ(TabularReader::is_xlsx(c.path), c.xlsx) << c.path;
}

TEST(CsvRows, EveryDelimiterAndTheBomGiveTheSameRows) {
  test::TempDir dir;
  const std::vector<TabularRow> expected = {{{"code", "P1"}, {"name", "Tornillo, largo"}},
                                            {{"code", "P2"}, {"name", "Tuerca"}}};
  // The comma text has to quote "Tornillo, largo", while the others leave its comma bare: a comma
  // in the data must not win over the delimiter used in the header. The tab text also lacks a
  // final line break. If the BOM stayed in the text, the first column would no longer be keyed
  // "code". Its literal is split because "\xBF" followed directly by "c" would be read as one
  // longer hex escape.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"comma", "code,name\r\nP1,\"Tornillo, largo\"\r\nP2,Tuerca\r\n"},
      {"semicolon", "code;name\nP1;Tornillo, largo\nP2;Tuerca\n"},
      {"tab", "code\tname\nP1\tTornillo, largo\nP2\tTuerca"},
      {"bar", "code|name\nP1|Tornillo, largo\nP2|Tuerca\n"},
      {"bom",
       "\xEF\xBB\xBF"
       "code;name\nP1;Tornillo, largo\nP2; Tuerca \n"},
  };
  for (const auto& c : cases) {
    const auto path = write_text_file(dir / (std::string(c.name) + ".csv"), c.text);
    EXPECT_EQ(read_all(path, kCodeName), expected) << c.name;
  }
}

TEST(CsvRows, EmptyLinesShortAndLongRecordsAndQuotedBreaks) {
  test::TempDir dir;
  // A blank line gives no row, but a line holding just a delimiter gives a row of empty values.
  // Missing values are filled with "" and values past the header are dropped. Trimming works on
  // the outside of a quoted value, so the break inside "uno\ndos" survives. An empty first line
  // still counts as the header: it has one column named "", which takes "P1", and "A" has no
  // column. With a repeated header the rightmost value wins even when it is empty, so "A" is lost.
  struct Case {
    const char* name;
    std::string text;
    std::vector<TabularRow> rows;
  } cases[] = {
      {"empty file", "", {}},
      {"header only", "code,name\r\n", {}},
      {"empty line skipped, delimiters kept",
       "code,name\n\nP1,A\n,\n",
       {{{"code", "P1"}, {"name", "A"}}, {{"code", ""}, {"name", ""}}}},
      {"short and long records",
       "code,name\nP1\nP2,B,extra\n",
       {{{"code", "P1"}, {"name", ""}}, {{"code", "P2"}, {"name", "B"}}}},
      {"quoted line break kept", "code,name\nP1,\" uno\ndos \"\n", {{{"code", "P1"}, {"name", "uno\ndos"}}}},
      {"doubled quote", "code,name\nP1,\"di \"\"hola\"\"\"\n", {{{"code", "P1"}, {"name", "di \"hola\""}}}},
      {"first line empty: no header", "\nP1,A\n", {{{"", "P1"}, {"code", ""}, {"name", ""}}}},
      {"capitalised header not matched", "Code,name\nP1,A\n", {{{"Code", "P1"}, {"code", ""}, {"name", "A"}}}},
      {"repeated header: rightmost wins", "code,code,name\nA,,N\n", {{{"code", ""}, {"name", "N"}}}},
  };
  for (const auto& c : cases) {
    const auto path = write_text_file(dir / "f.csv", c.text);
    EXPECT_EQ(read_all(path, kCodeName), c.rows) << c.name;
  }
}

TEST(CsvRows, FailuresReachTheCallerAfterEarlierRows) {
  test::TempDir dir;
  EXPECT_THROW(read_all((dir / "missing.csv").string(), kCodeName), FileNotFoundError);
  try {
    // The file is read again because EXPECT_THROW cannot look at the message, which must carry the
    // full path.
    read_all((dir / "missing.csv").string(), kCodeName);
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "File not found: " + (dir / "missing.csv").string());
  }
  // The quote opened in the second record never closes, so that record runs to the end of the file
  // and fails there. P1 has already been handed to the callback by then, so a caller must expect
  // rows before an error.
  const auto open_quote = write_text_file(dir / "q.csv", "code,name\nP1,A\nP2,\"sin cerrar\n");
  std::vector<TabularRow> seen;
  EXPECT_THROW(TabularReader::iter_csv_rows(open_quote, kCodeName, nullptr,
                                            [&](const TabularRow& r) {
                                              seen.push_back(r);
                                              return true;
                                            }),
               CsvFormatError);
  EXPECT_EQ(seen.size(), 1u);
  // Byte F1 is ñ in Latin-1, but in UTF-8 it opens a four-byte sequence that "a" cannot continue.
  // The literal is split so that the hex escape does not swallow the "a".
  const auto latin1 = write_text_file(dir / "l.csv",
                                      "code,name\nP1,A\nP2,Espa\xF1"
                                      "a\n");
  // Without this the row from the unclosed-quote file would be counted again below.
  seen.clear();
  EXPECT_THROW(TabularReader::iter_csv_rows(latin1, kCodeName, nullptr,
                                            [&](const TabularRow& r) {
                                              seen.push_back(r);
                                              return true;
                                            }),
               std::runtime_error);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_THROW(read_all(dir.path().string(), kCodeName), std::runtime_error);  // a folder
}

// Labels are normalised before the alias lookup, so the double space, the capitals, the accent and
// the outer blanks in the header line make no difference.
TEST(CsvRows, InvoiceHeadersAreMatchedThroughTheAliases) {
  test::TempDir dir;
  const auto path = write_text_file(
      dir / "i.csv",
      "Nº factura;direccion  destinatario; FECHA EMISIÓN ;Invoice Ref;recipient_email\nA1;C/ Sol;01/02/2025;x;m@x.es\n");
  const auto rows = read_all(path, ImportLayouts::kInvoicesHeaders, &ImportLayouts::invoice_header_aliases());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("invoice_ref"), "A1");
  EXPECT_EQ(rows[0].at("recipient_address"), "C/ Sol");
  EXPECT_EQ(rows[0].at("issue_date"), "01/02/2025");
  EXPECT_EQ(rows[0].at("recipient_email"), "m@x.es");
  EXPECT_EQ(rows[0].at("Invoice Ref"), "x");  // not an alias: carried under its own text
  // The file has five columns; the other twelve keys are requested headers it lacks, present with
  // empty values.
  EXPECT_EQ(rows[0].size(), 17u);
}

// "Nº" becomes "no" because the ordinal sign decomposes to a plain o. "aTM" shows the order of
// steps: lower-casing runs before the trademark sign is split into letters, so those letters stay
// capitals. A no-break space counts as ordinary spacing.
TEST(HeaderNormalisation, FoldsCaseAccentsAndSpacing) {
  struct Case {
    const char* label;
    const char* norm;
  } cases[] = {{"  Dirección   destinatario ", "direccion destinatario"},
               {"Nº factura", "no factura"},
               {"% IVA", "% iva"},
               {"Razón\u00A0social", "razon social"},
               {"A\u2122", "aTM"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(norm_header(c.label), c.norm) << c.label;
  // The exact size pins the table, so adding or removing an alias means changing this number too.
  EXPECT_EQ(ImportLayouts::invoice_header_aliases().size(), 58u);
  EXPECT_EQ(ImportLayouts::invoice_header_aliases().at("numero factura"), "invoice_ref");
  EXPECT_EQ(ImportLayouts::invoice_header_aliases().at("clave de regimen iva"), "clave_regimen");
}

// When both separators occur, the last one is the decimal mark: "1.234,56" and "1,234.56" both
// give 1234.56. A separator that occurs once alone is also decimal, so "1,234" is 1.234 and not a
// thousand. One that repeats with no other is refused. Blank text gives the default 7.5, but a
// lone "€" is an error. The percent sign is dropped without dividing, so "21%" is 21.
TEST(Converters, FloatsReadEitherDecimalConvention) {
  struct Case {
    std::string text;
    std::optional<double> value;  // nullopt: invalid
  } cases[] = {{"", 7.5},
               {"   ", 7.5},
               {"1.234,56", 1234.56},
               {"1,234.56", 1234.56},
               {"100,50", 100.5},
               {"100.50", 100.5},
               {"1,234", 1.234},
               {"1.234", 1.234},
               {"1.234.567,89", 1234567.89},
               {"1.234.567", std::nullopt},
               {"1,234,567", std::nullopt},
               {"1\u00A0234,50 €", 1234.5},
               {"€ 1 234,50", 1234.5},
               {"21%", 21},
               {"€", std::nullopt},
               {"abc", std::nullopt},
               {"-3,5", -3.5},
               {"1e3", 1000},
               {"$12", 12}};
  for (const auto& c : cases) {
    if (c.value) {
      EXPECT_DOUBLE_EQ(TabularReader::to_float(c.text, 7.5), *c.value) << c.text;
    } else {
      EXPECT_THROW(TabularReader::to_float(c.text, 7.5), InvalidNumberError) << c.text;
    }
  }
}

// Rounding to even would turn "2,5" into 2; here it gives 3, and "-2.5" gives -3. The comma is
// decimal as in to_float, so "1,0" is 1 and not 10.
TEST(Converters, IntegersRoundHalvesAwayFromZero) {
  struct Case {
    const char* text;
    std::int64_t value;
  } cases[] = {{"2,5", 3}, {"3.5", 4}, {"0.5", 1}, {"0.4", 0}, {"-2.5", -3}, {"", 9}, {"1,0", 1}, {"21", 21}};
  for (const auto& c : cases) EXPECT_EQ(TabularReader::to_int(c.text, 9), c.value) << c.text;
  // The default stands in for blank text, not for text that fails to parse.
  EXPECT_THROW(TabularReader::to_int("dos"), InvalidNumberError);
}

TEST(Converters, YesWordsAndDropDownCodes) {
  for (const char* yes : {"Sí", "SI", " yes ", "X", "1", "y", "true"}) EXPECT_TRUE(TabularReader::to_bool(yes)) << yes;
  // The value is compared as a word and not as a number, so "1.0" is not yes although "1" is. An i
  // followed by a separate combining accent does not match either, unlike the single character í.
  for (const char* no : {"no", "0", "1.0", "false", "", "si\u0301"}) EXPECT_FALSE(TabularReader::to_bool(no)) << no;
  // The code is the leading word, cut at a blank, a no-break space or a dash, even an en dash
  // without spaces round it. An underscore belongs to the word, so "01_Efectivo" stays whole. Text
  // that starts with the dash has no code before it and comes back unchanged.
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {{"01 - Efectivo", "01"},
               {"F1 - Factura completa", "F1"},
               {"private - Cliente particular", "private"},
               {"01", "01"},
               {"02\u2013Transfer", "02"},
               {"- algo", "- algo"},
               {"01_Efectivo", "01_Efectivo"},
               {"07\u00A0Caja", "07"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(TabularReader::strip_label(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace nubelia::imports
