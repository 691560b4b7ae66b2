// The CSV files read back with Python's csv module in the semicolon dialect, and the XLSX
// workbook read back from its zip parts.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "services/reports/report_export_service.h"
#include "services/verifactu/zip_entries.h"
#include "support/scoped_home.h"
#include "support/test_support.h"
#include "utils/errors.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// The description is put on the first line, so an invoice without lines loses the one it was
// given. The withholding rate is left out entirely when null, which lets a test cover the missing
// key.
Json invoice(const std::string& number, const std::string& name, const std::string& description, Json items,
             Json irpf_rate = nullptr) {
  Json inv = {{"full_invoice_number", number},
              {"issue_date", "2025-03-31T00:00:00"},
              {"recipient", {{"name", name}, {"nif", "B" + number}}},
              {"items", std::move(items)},
              {"aeat_status", "Correcto"}};
  // A braced `{}` passed as items arrives as null, and empty() is true for null as well as for an
  // empty array, so neither is indexed.
  if (!inv["items"].empty()) inv["items"][0]["description"] = description;
  if (!irpf_rate.is_null()) inv["irpf_rate"] = irpf_rate;
  return inv;
}

// The rate stays Json so that an unreadable one such as "21%" can be passed in.
Json line(double quantity, double price, Json rate) {
  return {{"quantity", quantity}, {"unit_price", price}, {"vat_rate", std::move(rate)}};
}

// The rows as Python's csv module reads them in the file's dialect.
Json read_csv(const std::filesystem::path& path) { return python_csv_rows(path, ';', "utf-8-sig"); }

// Each test gets its own folder and exporter, so a test can count the files in the folder to find
// leftovers of an export.
class ReportExportTest : public ::testing::Test {
 protected:
  TempDir dir;
  ReportExportService exporter;
};

// In the first row the base is 1234567.50 + 10.00 = 1234577.50. Its VAT is 259259.175 + 1.00,
// rounded to 259260.18, and 15 % withheld is 185186.625, rounded to 185186.63. The total is
// 1234577.50 + 259260.18 - 185186.63 = 1308651.05. With two rates on the invoice, the rate column
// shows that of the first line.
TEST_F(ReportExportTest, QuarterlyCsvReadsBackInTheSemicolonDialect) {
  Json bad_rate = invoice("4", "Cliente", "Tarifa", {line(1, 10, "21%")});
  const Json report = {
      {"invoices",
       Json::array({
           invoice("1", "Ruiz; \"Hijos\"\nS.L.", "Two rates", {line(1, 1234567.5, 21), line(1, 10, 10)}, 15),
           invoice("2", "=HYPERLINK(\"http://x\")", "+cmd|' /C calc'!A0", {line(-1, 100, 21)}),
           invoice("3", "@SUM(A1)", "-2+3", Json::array()),
           bad_rate,
       })}};
  const auto path = dir / "q.csv";
  // A file already at the path must be replaced, not appended to; leftover text would show in the
  // first bytes checked below.
  write_file(path, "old content that must go");
  EXPECT_EQ(exporter.export_csv(report, path.string()), path.string());

  // The raw bytes are checked because read_csv decodes with utf-8-sig, which drops the byte order
  // mark, and a CSV reader hides which line ending was used.
  const std::string raw = read_file(path);
  EXPECT_EQ(raw.substr(0, 3), "\xEF\xBB\xBF");
  // The length subtracts the 3 bytes of the mark, since find counts from the start of the file.
  EXPECT_EQ(raw.substr(3, raw.find("\r\n") - 3),
            "NumFactura;FechaEmision;NIFCliente;NombreCliente;Descripcion;BaseImponible;TipoIVA;CuotaIVA;"
            "TipoRetencion;Retencion;Total;EstadoVerifactu");
  EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n");

  const Json rows = read_csv(path);
  // The header and four invoices. The first name contains a line break, so without proper quoting
  // there would be more rows.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1], Json({"1", "31/03/2025", "B1", "Ruiz; \"Hijos\"\nS.L.", "Two rates", "1234577,50", "21,00",
                           "259260,18", "15,00", "185186,63", "1308651,05", "Correcto"}));
  // Text that a spreadsheet would run is kept as text; negative amounts stay numbers.
  EXPECT_EQ(rows[2], Json({"2", "31/03/2025", "B2", "'=HYPERLINK(\"http://x\")", "'+cmd|' /C calc'!A0", "-100,00",
                           "21,00", "-21,00", "0,00", "0,00", "-121,00", "Correcto"}));
  // The description "-2+3" is absent because this invoice has no line to carry it. Having no lines
  // gives a rate of 0,00, unlike the unreadable rate in the next row, which gives an empty cell.
  EXPECT_EQ(rows[3], Json({"3", "31/03/2025", "B3", "'@SUM(A1)", "", "0,00", "0,00", "0,00", "0,00", "0,00", "0,00",
                           "Correcto"}));
  // An unreadable first-line rate leaves the rate empty and the export goes on.
  EXPECT_EQ(rows[4], Json({"4", "31/03/2025", "B4", "Cliente", "Tarifa", "10,00", "", "0,00", "0,00", "0,00", "10,00",
                           "Correcto"}));

  // Absent keys take their defaults; an empty list writes the header alone.
  exporter.export_csv({{"invoices", Json::array({{{"invoice_number", "9"}, {"issue_date", "31/03/2025"}}})}},
                      path.string());
  // invoice_number stands in for the missing full_invoice_number, and a date already written as
  // day/month/year passes through unchanged.
  EXPECT_EQ(read_csv(path)[1],
            Json({"9", "31/03/2025", "", "", "", "0,00", "0,00", "0,00", "0,00", "0,00", "0,00", "pending"}));
  // This report lacks the `invoices` key altogether, and that too is no error.
  exporter.export_csv(Json::object(), path.string());
  EXPECT_EQ(read_csv(path).size(), 1u);
}

// The good invoice comes before the broken one, so the failure strikes when a row could already
// have been written. The old file must still be whole and stay alone in the folder.
TEST_F(ReportExportTest, FailedCsvExportLeavesNoPartialFile) {
  const auto path = dir / "q.csv";
  write_file(path, "kept");
  Json broken = invoice("1", "a", "b", {line(1, 1, 21)});
  broken["recipient"] = "not a record";
  const Json report = {{"invoices", Json::array({invoice("0", "a", "b", {line(1, 1, 21)}), broken})}};
  EXPECT_THROW(exporter.export_csv(report, path.string()), InvalidValueError);
  EXPECT_EQ(read_file(path), "kept");
  EXPECT_EQ(files_below(dir.path()).size(), 1u);
  // The exporter does not create a missing target folder; it throws and leaves the path as it was.
  EXPECT_ANY_THROW(exporter.export_csv(report, (dir / "missing" / "q.csv").string()));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The quarters are given as 4, 1 and 7: they come out in order, T1 before T4, and 7 is dropped.
// The closing row copies the totals it is handed instead of adding up the rows, which is why it
// says 1 invoice and 1234,50 under two invoices of 50 and -100.
TEST_F(ReportExportTest, RegisterCsvsCloseWithTheAnnualTotals) {
  Json r1 = invoice("2", "b", "Abono", {line(-1, 100, 21)});
  // The other invoices have no type, and the file shows F1 for them.
  r1["invoice_type"] = "R1";
  const Json issued = {{"quarters",
                        {{"4", {{"invoices", Json::array({r1})}}},
                         {"1", {{"invoices", Json::array({invoice("1", "a", "x", {line(1, 50, 10)})})}}},
                         {"7", {{"invoices", Json::array({invoice("7", "a", "x", {})})}}}}},
                       {"annual_totals", {{"count", 1}, {"subtotal", 1234.5}, {"total_vat", "21.5"}}}};
  const auto path = dir / "issued.csv";
  exporter.export_register_csv(issued, path.string());
  const Json rows = read_csv(path);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0], "Trimestre");
  EXPECT_EQ(rows[1], Json({"T1", "1", "31/03/2025", "B1", "a", "50,00", "10,00", "5,00", "F1", "Correcto"}));
  EXPECT_EQ(rows[2], Json({"T4", "2", "31/03/2025", "B2", "b", "-100,00", "21,00", "-21,00", "R1", "Correcto"}));
  // The VAT total was given as the text "21.5" and is still read as a number.
  EXPECT_EQ(rows[3], Json({"TOTAL ANUAL", "1 facturas", "", "", "", "1234,50", "", "21,50", "", ""}));

  // With no quarters and no totals the file still has its header and a closing row of zeros.
  exporter.export_register_csv(Json::object(), path.string());
  EXPECT_EQ(read_csv(path)[1], Json({"TOTAL ANUAL", "0 facturas", "", "", "", "0,00", "", "0,00", "", ""}));

  // Texts with a decimal point are read as numbers ("12.5" gives 12,50), but "12,5" with a comma
  // is not and becomes 0,00, like null and the missing keys.
  const Json received = {
      {"quarters",
       {{"2",
         {{"spendings", Json::array({{{"invoice_number", "P-1"},
                                      {"issue_date", "2025-05-02"},
                                      {"supplier_nif", "B9"},
                                      {"supplier_name", "-Proveedor"},
                                      {"base", "12.5"},
                                      {"vat_rate", "12,5"},
                                      {"vat_amount", nullptr},
                                      {"total", 12.5}}})}}}}},
      {"annual_totals", {{"count", 1}, {"subtotal", 12.5}, {"total_irpf", "x"}, {"total_amount", 12.5}}}};
  const auto rpath = dir / "received.csv";
  exporter.export_received_register_csv(received, rpath.string());
  const Json rrows = read_csv(rpath);
  ASSERT_EQ(rrows.size(), 3u);
  EXPECT_EQ(rrows[0], Json({"Trimestre", "NumFactura", "FechaEmision", "NIFProveedor", "NombreProveedor",
                            "BaseImponible", "TipoIVA", "CuotaIVA", "TipoRetencion", "Retencion", "Total"}));
  EXPECT_EQ(rrows[1],
            Json({"T2", "P-1", "02/05/2025", "B9", "'-Proveedor", "12,50", "0,00", "0,00", "0,00", "0,00", "12,50"}));
  // The unreadable total_irpf "x" and the absent total_vat both close as 0,00.
  EXPECT_EQ(rrows[2], Json({"TOTAL ANUAL", "1 facturas", "", "", "", "12,50", "", "0,00", "", "0,00", "12,50"}));
}

// ---- XLSX ----------------------------------------------------------------------------

std::vector<std::string> shared_strings(const std::string& xml) {
  // Order matters here: a text cell in a sheet holds the position of its string in this table, not
  // the string itself.
  std::vector<std::string> out;
  static const std::regex si("<si>(.*?)</si>");
  // The optional part lets a `<t>` carry attributes such as xml:space, which is used to keep
  // blanks at the ends.
  static const std::regex t("<t(?: [^>]*)?>([^<]*)</t>");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), si); it != std::sregex_iterator(); ++it) {
    // The iterator below keeps pointers into the string it searches, so the matched part is copied
    // to a variable that outlives the loop.
    std::string s, inner = (*it)[1];
    // One entry may be split into several formatted runs; their texts are joined to give the whole
    // string.
    for (auto jt = std::sregex_iterator(inner.begin(), inner.end(), t); jt != std::sregex_iterator(); ++jt)
      s += (*jt)[1];
    out.push_back(s);
  }
  return out;
}

// The `<c>` element of a cell: its attributes and content.
std::pair<std::string, std::string> cell(const std::string& sheet, const std::string& ref) {
  // A cell is either closed at once with `/>`, and then has no content, or holds content up to
  // `</c>`. The closing quote after the reference keeps A1 from matching A11.
  const std::regex c("<c r=\"" + ref + "\"([^>]*?)(?:/>|>(.*?)</c>)");
  std::smatch m;
  // A cell that is not there gives two empty strings, which is how the tests below check that
  // nothing was written.
  if (!std::regex_search(sheet, m, c)) return {};
  return {m[1], m[2]};
}

std::string cell_text(const std::string& sheet, const std::vector<std::string>& strings, const std::string& ref) {
  auto [attrs, body] = cell(sheet, ref);
  std::smatch m;
  // Numbers, formulas and missing cells lack the shared string mark, so they yield a visible
  // marker and the comparison fails instead of crashing.
  if (attrs.find("t=\"s\"") == std::string::npos || !std::regex_search(body, m, std::regex("<v>(\\d+)</v>")))
    return "<not text>";
  // `at` throws when the index points past the table.
  return strings.at(std::stoul(m[1]));
}

// The cellXfs entry a cell's style index points at.
std::string cell_style(const std::string& sheet, const std::string& styles, const std::string& ref) {
  auto [attrs, body] = cell(sheet, ref);
  std::smatch m;
  // A cell without a style attribute uses entry 0, as the format defines.
  size_t index = 0;
  if (std::regex_search(attrs, m, std::regex("s=\"(\\d+)\""))) index = std::stoul(m[1]);
  // The stylesheet also has a cellStyleXfs list with `<xf>` entries of its own, placed earlier;
  // cutting it off keeps the positions equal to the style indexes.
  const auto xfs = styles.substr(styles.find("<cellXfs"));
  std::vector<std::string> entries;
  // An entry may be closed at once or hold an alignment child, and the alignment has to be part of
  // the returned text.
  static const std::regex xf("<xf [^>]*?(?:/>|>.*?</xf>)");
  for (auto it = std::sregex_iterator(xfs.begin(), xfs.end(), xf); it != std::sregex_iterator(); ++it)
    entries.push_back(it->str());
  return index < entries.size() ? entries[index] : "";
}

// Each XML part goes through xmllint by way of the same part.xml, which stays in the test's
// folder. Any count of the files there must therefore come before this call.
void expect_well_formed(const TempDir& dir, const ZipEntries& entries) {
  for (const auto& [name, content] : entries) {
    if (name.find(".xml") == std::string::npos && name.find(".rels") == std::string::npos) continue;
    const auto part = dir / "part.xml";
    write_file(part, content);
    const auto r = run_process({"xmllint", "--noout", part.string()});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
  }
}

// The breakdowns are fixed figures, not worked out from the two invoices: the summary speaks of 3
// invoices out of 10, for instance. That shows the second sheet prints what it is handed. The rate
// 0.4 is there to tell a small rate from a true zero, and client C has a count but no amounts.
Json quarterly_report() {
  return {{"invoices", Json::array({invoice("1", "=1+2", "Servicio", {line(1, 1234.5, 21)}, 15),
                                    invoice("2", "Otro", "Cosa", {line(2, 50, 10)})})},
          {"vat_breakdown", Json::array({{{"vat_rate", 21.0}, {"tax_base", 1234.5}, {"vat_amount", 259.25}},
                                         {{"vat_rate", 0.4}, {"tax_base", 100.0}, {"vat_amount", 0.4}}})},
          {"client_breakdown", Json::array({{{"name", "A"},
                                             {"nif", "B1"},
                                             {"count", 1},
                                             {"tax_base", 1234.5},
                                             {"vat_amount", 259.25},
                                             {"irpf_amount", 185.18},
                                             {"total", 1308.57}},
                                            {{"name", "B"},
                                             {"nif", "B2"},
                                             {"count", 1},
                                             {"tax_base", 100.0},
                                             {"vat_amount", 10.0},
                                             {"irpf_amount", 0.0},
                                             {"total", 110.0}},
                                            {{"name", "C"},
                                             {"nif", "B3"},
                                             {"count", 2},
                                             {"tax_base", 0.0},
                                             {"vat_amount", 0.0},
                                             {"irpf_amount", 0.0},
                                             {"total", 0.0}}})},
          {"irpf_summary",
           {{"total_base", 1234.5},
            {"total_withheld", 185.18},
            {"invoice_count", 3},
            {"total_invoices", 10},
            {"pct_with_irpf", 30.0}}},
          {"ytd_accumulated", {{"income", 5000.0}, {"withholdings", 750.0}}},
          {"period", {{"year", 2025}, {"quarter", 3}}}};
}

// With two invoices the first sheet has its header in row 1, data in rows 2 and 3 and totals in
// row 4, and the cell references below rest on that layout.
TEST_F(ReportExportTest, XlsxWorkbookHasStylesFormulasAndTheSummary) {
  const auto path = dir / "report.xlsx";
  write_file(path, "old");
  exporter.export_xlsx(quarterly_report(), path.string());
  EXPECT_EQ(files_below(dir.path()).size(), 1u);  // no temporary file left beside it
  const ZipEntries entries = read_zip(path);
  expect_well_formed(dir, entries);
  const std::string workbook = entry(entries, "xl/workbook.xml");
  // Sheet order in the workbook decides what opens first, and the parts sheet1 and sheet2 are read
  // below on the same assumption.
  EXPECT_LT(workbook.find("name=\"Facturas\""), workbook.find("name=\"Resumen\""));
  const auto strings = shared_strings(entry(entries, "xl/sharedStrings.xml"));
  const std::string styles = entry(entries, "xl/styles.xml");
  const std::string facturas = entry(entries, "xl/worksheets/sheet1.xml");
  const std::string resumen = entry(entries, "xl/worksheets/sheet2.xml");

  // The escaped bytes are the euro sign in UTF-8.
  EXPECT_NE(styles.find("formatCode=\"#,##0.00 \xE2\x82\xAC\""), std::string::npos);
  EXPECT_NE(styles.find("FF0078D4"), std::string::npos);
  EXPECT_NE(styles.find("FFF5F5F5"), std::string::npos);
  EXPECT_NE(styles.find("FFE0E0E0"), std::string::npos);

  EXPECT_EQ(cell_text(facturas, strings, "A1"), "NumFactura");
  EXPECT_EQ(cell_text(facturas, strings, "L1"), "EstadoVerifactu");
  EXPECT_NE(cell_style(facturas, styles, "A1").find("horizontal=\"center\""), std::string::npos);
  // A name that looks like a formula is stored as text.
  EXPECT_EQ(cell_text(facturas, strings, "D2"), "=1+2");
  // The same name would be given a leading apostrophe in the CSV; here the cell type is enough, so
  // the text stays unaltered and has no formula element.
  EXPECT_EQ(cell(facturas, "D2").second.find("<f>"), std::string::npos);
  // The cell holds the plain number; the currency look comes from its style.
  EXPECT_NE(cell(facturas, "F2").second.find("<v>1234.5</v>"), std::string::npos);
  const std::string amount_style = cell_style(facturas, styles, "F2");
  const std::string rate_style = cell_style(facturas, styles, "G2");
  // Ids below 164 are kept for the built-in number formats, so 164 is the first custom one, here
  // the euro format. The rate column is aligned like the amounts but must not carry it.
  EXPECT_NE(amount_style.find("numFmtId=\"164\""), std::string::npos) << amount_style;
  EXPECT_NE(amount_style.find("horizontal=\"right\""), std::string::npos);
  EXPECT_EQ(rate_style.find("numFmtId=\"164\""), std::string::npos) << rate_style;
  EXPECT_NE(rate_style.find("horizontal=\"right\""), std::string::npos);
  EXPECT_EQ(cell_text(facturas, strings, "A4"), "TOTALES");
  // The totals are live formulas over rows 2 to 3, so they follow when someone edits an amount.
  for (const char* col : {"F", "H", "J", "K"}) {
    const std::string ref = std::string(col) + "4";
    EXPECT_NE(cell(facturas, ref).second.find(std::string("<f>SUM(") + col + "2:" + col + "3)</f>"), std::string::npos)
        << ref;
    EXPECT_NE(cell_style(facturas, styles, ref).find("numFmtId=\"164\""), std::string::npos) << ref;
  }
  // Adding up rates would mean nothing, so the totals row has no cell in the rate column.
  EXPECT_TRUE(cell(facturas, "G4").first.empty());
  // The filter stops at row 3; with the totals row inside it, filtering or sorting could hide or
  // move the sums.
  EXPECT_NE(facturas.find("<autoFilter ref=\"A1:L3\""), std::string::npos);
  EXPECT_NE(facturas.find("<col min=\"5\" max=\"5\" width=\"30.7109375\""), std::string::npos);

  // Positions depend on the length of the tables: the VAT rows end at 4 and the client title is at
  // 7, the clients end at 11 and the next title is at 14. The rate 0.4 is shown without decimals
  // as "0%".
  const std::vector<std::pair<std::string, std::string>> summary = {
      {"A1", "Desglose de IVA Repercutido"},
      {"B2", "Base Imponible"},
      {"A3", "21%"},
      {"A4", "0%"},
      {"A7", "Desglose por Cliente"},
      {"A8", "Cliente (NIF)"},
      {"B8", "N\xC2\xBA Facturas"},
      {"A9", "A (B1)"},
      {"A11", "C (B3)"},
      {"A14", "Resumen IRPF"},
      {"A15", "Base sujeta a retenci\xC3\xB3n:"},
      {"B17", "3 de 10 (30.0%)"},
      {"A19", "Acumulado T1..T3 (2025)"},
      {"A21", "Retenciones acumuladas:"},
  };
  for (const auto& [ref, text] : summary) EXPECT_EQ(cell_text(resumen, strings, ref), text) << ref;
  EXPECT_NE(cell(resumen, "B20").second.find("<v>5000</v>"), std::string::npos);
  EXPECT_NE(cell_style(resumen, styles, "B20").find("numFmtId=\"164\""), std::string::npos);
  // The number of invoices is a plain number and must not look like an amount of money.
  EXPECT_NE(cell(resumen, "B11").second.find("<v>2</v>"), std::string::npos);
  EXPECT_EQ(cell_style(resumen, styles, "B11").find("numFmtId=\"164\""), std::string::npos);
  // The summary holds finished figures; unlike the first sheet it has no formulas.
  EXPECT_EQ(resumen.find("<f>"), std::string::npos);
}

// With no invoices there is no filter, no totals row and no cell in row 2. A rate of exactly 0
// reads "Exento", where 0.4 read "0%". One VAT row instead of two moves the client title up from
// row 7 to row 6.
TEST_F(ReportExportTest, XlsxOfAnEmptyQuarterAndFailures) {
  const auto path = dir / "empty.xlsx";
  exporter.export_xlsx({{"vat_breakdown", Json::array({{{"vat_rate", 0}, {"tax_base", 1.0}, {"vat_amount", 0.0}}})}},
                       path.string());
  const ZipEntries entries = read_zip(path);
  const auto strings = shared_strings(entry(entries, "xl/sharedStrings.xml"));
  const std::string facturas = entry(entries, "xl/worksheets/sheet1.xml");
  const std::string resumen = entry(entries, "xl/worksheets/sheet2.xml");
  EXPECT_EQ(facturas.find("autoFilter"), std::string::npos);
  EXPECT_EQ(facturas.find("TOTALES"), std::string::npos);
  EXPECT_TRUE(cell(facturas, "A2").first.empty());
  EXPECT_EQ(cell_text(resumen, strings, "A3"), "Exento");
  EXPECT_EQ(cell_text(resumen, strings, "A6"), "Desglose por Cliente");
  // No invoices at all must give 0.0%, not a division by zero.
  EXPECT_EQ(cell_text(resumen, strings, "B13"), "0 de 0 (0.0%)");
  // Without a period the quarter falls back to 1 and the year stays blank.
  EXPECT_EQ(cell_text(resumen, strings, "A15"), "Acumulado T1..T1 ()");

  // A breakdown entry without its keys fails before anything replaces the file.
  write_file(path, "kept");
  Json bad = quarterly_report();
  // The second of the three clients is broken, so the failure comes after the first sheet and one
  // client had valid data.
  bad["client_breakdown"][1].erase("total");
  EXPECT_ANY_THROW(exporter.export_xlsx(bad, path.string()));
  EXPECT_EQ(read_file(path), "kept");
  EXPECT_EQ(files_below(dir.path()).size(), 1u);
  EXPECT_ANY_THROW(exporter.export_xlsx(quarterly_report(), (dir / "missing" / "r.xlsx").string()));
}

TEST_F(ReportExportTest, XlsxOpensInLibreOffice) {
  auto office = which("soffice");
  if (!office) office = which("libreoffice");
  // The test depends on a program of the machine, found under either of two names.
  NUBELIA_NEEDS(office, "LibreOffice (soffice)", "scripts/install-deps.sh installs libreoffice-calc-nogui");
  const auto path = dir / "report.xlsx";
  exporter.export_xlsx(quarterly_report(), path.string());
  const ScopedHome home(dir / "home");  // its settings cache too stays in the test's folder
  const auto r =
      // A profile of its own: two LibreOffice runs on one profile (another test converting a
      // DOCX at the same time) make the second one end at once.
      run_process({*office, "-env:UserInstallation=file://" + (dir / "office-profile").string(), "--headless",
                   "--convert-to", "csv", "--outdir", dir.path().string(), path.string()},
                  std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The converted file takes the workbook's name with the new extension, inside the folder given
  // as --outdir.
  const std::string csv = read_file(dir / "report.csv");
  EXPECT_NE(csv.find("TOTALES"), std::string::npos);
  // The bases are 1234.5 and 2 x 50 = 100, together 1334.5.
  EXPECT_NE(csv.find("1334.5"), std::string::npos) << csv;  // the recalculated SUM of F
}

}  // namespace
