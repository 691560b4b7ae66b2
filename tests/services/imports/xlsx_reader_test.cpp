// Reading the first sheet of workbooks that libxlsxwriter writes in the test, and the
// refusal of hostile workbooks (zip bombs, entity attacks, files over the limits).
#include <zip.h>

#include <gtest/gtest.h>

#include "services/imports/import_layouts.h"
#include "services/imports/imports_test_support.h"
#include "services/imports/xlsx_reader.h"

namespace nubelia::imports {
namespace {

using test::read_all;

// Midnight on the given day, which is why the date cell reads back with 00:00:00.
lxw_datetime day_time(int y, int m, int d) { return {y, m, d, 0, 0, 0}; }

TEST(XlsxRows, CellTypesReadAsTheirTextForms) {
  test::TempDir dir;
  const auto path = test::write_workbook(dir / "cells.xlsx", [](lxw_workbook* book, lxw_worksheet* s) {
    // A workbook stores dates and times as plain numbers. The cell's number format is what tells
    // the reader to give back a date or a time.
    lxw_format* date_format = workbook_add_format(book);
    format_set_num_format(date_format, "dd/mm/yyyy");
    lxw_format* time_format = workbook_add_format(book);
    format_set_num_format(time_format, "hh:mm:ss");
    const char* headers[] = {"text", "int", "float", "date", "time", "bool", "formula", "inline"};
    for (lxw_col_t c = 0; c < 8; ++c) worksheet_write_string(s, 0, c, headers[c], nullptr);
    worksheet_write_string(s, 1, 0, "  hola  ", nullptr);
    worksheet_write_number(s, 1, 1, 21, nullptr);
    worksheet_write_number(s, 1, 2, 100.5, nullptr);
    // The writing call takes the address of the date, so it needs a named variable.
    lxw_datetime when = day_time(2025, 1, 15);
    worksheet_write_datetime(s, 1, 3, &when, date_format);
    // A time is a fraction of a day: 13:05:09 is 47109 seconds, and 47109 / 86400 is about 0.545.
    // No whole day is present, so the text has no date part.
    worksheet_write_number(s, 1, 4, (13 * 3600 + 5 * 60 + 9) / 86400.0, time_format);
    worksheet_write_boolean(s, 1, 5, 1, nullptr);
    // The 42 is the result stored beside the formula, twice the 21 in B2. The reader returns that
    // stored value.
    worksheet_write_formula_num(s, 1, 6, "=B2*2", nullptr, 42);
    // Small numbers come back in exponent form with at least two exponent digits, "1e-05".
    worksheet_write_number(s, 1, 7, 0.00001, nullptr);
    // An empty row is skipped; the row after it still reads.
    worksheet_write_string(s, 3, 0, "   ", nullptr);
    // Sheet row 2 is never written and row 3 holds just blanks, so this is the second row
    // returned.
    worksheet_write_string(s, 4, 0, "último", nullptr);
  });
  // "missing" is no column of the sheet, so it must come back as an empty value.
  const auto rows = read_all(path, {"text", "missing"});
  ASSERT_EQ(rows.size(), 2u);
  const TabularRow expected = {
      {"text", "hola"},     {"int", "21"},    {"float", "100.5"}, {"date", "2025-01-15 00:00:00"},
      {"time", "13:05:09"}, {"bool", "True"}, {"formula", "42"},  {"inline", "1e-05"},
      {"missing", ""}};
  EXPECT_EQ(rows[0], expected);
  EXPECT_EQ(rows[1].at("text"), "último");
}

TEST(XlsxRows, FirstSheetInTabOrderAliasesAndColumnsBeyondTheHeader) {
  test::TempDir dir;
  const auto path = test::write_workbook(dir / "book.xlsx", [](lxw_workbook* book, lxw_worksheet* s) {
    worksheet_write_string(s, 0, 0, " Nº Factura ", nullptr);
    worksheet_write_string(s, 0, 2, "Precio", nullptr);  // B has no header
    // Four values go under two headers. B has an empty header and D lies past the last one, so
    // neither may add a key to the row, and the exact comparison below would show it.
    for (lxw_col_t c : {0, 1, 2, 3}) worksheet_write_string(s, 1, c, "v", nullptr);
    lxw_worksheet* other = workbook_add_worksheet(book, "Otra");
    worksheet_write_string(other, 0, 0, "invoice_ref", nullptr);
    worksheet_write_string(other, 1, 0, "WRONG", nullptr);
    // The second sheet becomes the one shown when the book opens. The reader must still take the
    // first tab, or "WRONG" would turn up as the invoice_ref.
    worksheet_activate(other);
  });
  const auto rows = read_all(path, {"invoice_ref", "unit_price"}, &ImportLayouts::invoice_header_aliases());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (TabularRow{{"invoice_ref", "v"}, {"unit_price", "v"}}));
}

TEST(XlsxRows, EmptySheetsAndDamagedFilesAndMissingPaths) {
  test::TempDir dir;
  // Nothing is written, so there is not even a header row. That gives no rows and is not an error.
  const auto empty = test::write_workbook(dir / "empty.xlsx", [](lxw_workbook*, lxw_worksheet*) {});
  EXPECT_TRUE(read_all(empty, {"a"}).empty());
  // The name sends this to the workbook reader while the content is plain CSV. It must fail as a
  // damaged workbook and not fall back to CSV.
  const auto fake = test::write_text_file(dir / "fake.xlsx", "code,name\nA,B\n");
  EXPECT_THROW(read_all(fake, {"a"}), WorkbookError);
  EXPECT_THROW(read_all((dir / "none.xlsx").string(), {"a"}), FileNotFoundError);
}

// A workbook with its own parts, for files no spreadsheet program would write.
std::string raw_workbook(const std::filesystem::path& path, const std::string& sheet_xml,
                         const std::string& workbook_pr = "", const std::string& styles_xml = "") {
  int error = 0;
  // Truncating matters because callers write several cases to the same path, and parts of an
  // earlier archive must not remain.
  zip_t* z = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  auto add = [&](const char* name, const std::string& text) {
    // libzip does not read the buffer here but when the archive is closed, so the text needs a
    // heap copy that outlives this call. The final 0 passed to zip_source_buffer tells libzip not
    // to free it; the caller takes ownership of the returned pointer.
    auto* copy = new std::string(text);
    zip_source_t* src = zip_source_buffer(z, copy->data(), copy->size(), 0);
    const auto index = zip_file_add(z, name, src, ZIP_FL_OVERWRITE);
    // Strong compression is what lets the 64 MiB sheet of a later test shrink to a tiny entry.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
    return copy;
  };
  // Holds the copies until the function returns, which is after zip_close. Releasing them sooner
  // would leave libzip reading freed memory.
  std::vector<std::unique_ptr<std::string>> keep;
  keep.emplace_back(add("xl/workbook.xml",
                        R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                        R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)" +
                            workbook_pr + R"(<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"));
  keep.emplace_back(add("xl/_rels/workbook.xml.rels",
                        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/)"
                        R"(relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
                        R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/)"
                        R"(relationships/styles" Target="styles.xml"/></Relationships>)"));
  // The relationship to styles.xml is written in either case, so without styles the reader meets a
  // target that is not in the archive and must still read the sheet.
  if (!styles_xml.empty()) keep.emplace_back(add("xl/styles.xml", styles_xml));
  keep.emplace_back(add("xl/worksheets/sheet1.xml", sheet_xml));
  // The archive is compressed and written at this point, so a failure in an earlier step can
  // surface here.
  EXPECT_EQ(zip_close(z), 0);
  return path.string();
}

TEST(XlsxRows, FloatsKeepAPointAndDatesFollowTheWorkbooksSystem) {
  test::TempDir dir;
  // A cell's s attribute is an index into cellXfs: s="1" leads to the custom date format 164 and
  // s="2" to the built-in date format 14. Cells without s use entry 0, which is no date.
  const std::string styles =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy\-mm\-dd hh:mm"/></numFmts>)"
      R"(<cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="14"/></cellXfs></styleSheet>)";
  // SERIAL is replaced for each case with a day number. The fraction .770833333333 is 18.5 / 24,
  // or 18:30.
  const std::string sheet =
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>d</t></is></c><c r="B1" t="inlineStr"><is><t>n</t></is></c>)"
      R"(<c r="C1" t="inlineStr"><is><t>f</t></is></c><c r="D1" t="inlineStr"><is><t>s</t></is></c></row>)"
      R"(<row r="2"><c r="A2" s="1"><v>SERIAL.770833333333</v></c><c r="B2"><v>1E16</v></c>)"
      R"(<c r="C2"><v>21.0</v></c><c r="D2" s="2"><v>45672.75</v></c></row></sheetData></worksheet>)";
  // The 1904 system starts 1462 days later than the 1900 one, so one day has two serials: 45351 -
  // 1462 = 43889. D2 keeps the serial 45672.75 in both cases, so its date moves by those 1462
  // days, from January 2025 to January 2029.
  struct Case {
    const char* pr;
    const char* serial;  // 29 February 2024 in the workbook's date system
    const char* with_micro;
  } cases[] = {{"", "45351", "2025-01-15 18:00:00"}, {R"(<workbookPr date1904="1"/>)", "43889", "2029-01-16 18:00:00"}};
  for (const auto& c : cases) {
    // Each case works on a fresh copy, since the replacement below uses up the SERIAL marker.
    std::string xml = sheet;
    xml.replace(xml.find("SERIAL"), 6, c.serial);
    const auto rows = read_all(raw_workbook(dir / "dates.xlsx", xml, c.pr, styles), {});
    ASSERT_EQ(rows.size(), 1u);
    // The fraction falls a hair short of 18:30, so cutting it off instead of rounding would give
    // 18:29:59.
    EXPECT_EQ(rows[0].at("d"), "2024-02-29 18:30:00") << c.pr;
    EXPECT_EQ(rows[0].at("n"), "1e+16");
    // A stored "21.0" keeps its point, while a whole number stored without one reads as "21" in
    // the cell types test.
    EXPECT_EQ(rows[0].at("f"), "21.0");
    EXPECT_EQ(rows[0].at("s"), c.with_micro) << c.pr;
  }
}

TEST(XlsxRows, HostileWorkbooksAreRefusedWithAReason) {
  test::TempDir dir;
  const std::string head = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  // Each level repeats the one below ten times, so &c; would grow to 1000 characters. That is
  // small enough to pass a size limit, so the refusal has to come from the document type itself.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)"
      R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>)" +
      head + R"(<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&c;</t></is></c></row></sheetData></worksheet>)";
  // Resolving this entity would put the content of a local file into the cell.
  const std::string external =
      R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY x SYSTEM "file:///etc/passwd">]>)" + head +
      R"(<sheetData><row><c t="inlineStr"><is><t>&x;</t></is></c></row></sheetData></worksheet>)";
  // 64 MiB of blanks inside the sheet: deflates about a thousand to one.
  const std::string bomb = head + std::string(64u << 20, ' ') + "<sheetData/></worksheet>";
  // Fifty rows of one cell each, the first being the header. Rows and cells carry no r attribute,
  // so their position follows from their order. The text is about 2500 bytes, well over the 1000
  // allowed in the size case.
  std::string many_rows = head + "<sheetData>";
  for (int r = 1; r <= 50; ++r) many_rows += "<row><c t=\"inlineStr\"><is><t>x</t></is></c></row>";
  many_rows += "</sheetData></worksheet>";

  // Each limits case lowers one limit and leaves the others at their defaults, so the reason shows
  // which check fired. With one cell per row, 10 is passed by rows and cells alike.
  struct Case {
    const char* name;
    std::string xml;
    XlsxLimits limits;
    const char* reason;
  } cases[] = {
      {"entity expansion", laughs, {}, "document type"},
      {"external entity", external, {}, "document type"},
      {"zip bomb", bomb, {}, "zip bomb"},
      {"part over the size limit", many_rows, XlsxLimits{.max_entry_bytes = 1000}, "too large"},
      {"rows over the limit", many_rows, XlsxLimits{.max_rows = 10}, "more rows"},
      {"cells over the limit", many_rows, XlsxLimits{.max_cells = 10}, "more cells"},
  };
  for (const auto& c : cases) {
    const auto path = raw_workbook(dir / "hostile.xlsx", c.xml);
    // A plain EXPECT_THROW would accept a refusal for the wrong reason, so the message is searched
    // for the expected words.
    try {
      XlsxReader::iter_rows(
          path, {}, nullptr, [](const TabularRow&) { return true; }, c.limits);
      ADD_FAILURE() << c.name << " was read";
    } catch (const WorkbookError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // Within the limits the same sheet reads.
  EXPECT_EQ(read_all(raw_workbook(dir / "ok.xlsx", many_rows), {}).size(), 49u);
}

}  // namespace
}  // namespace nubelia::imports
