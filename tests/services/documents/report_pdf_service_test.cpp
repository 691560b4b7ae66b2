// Report documents: the quarterly billing report and the issued and received registers as
// the HTML handed to the renderer, and the file handling of the conversion.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/version.h"
#include "services/documents/invoice_document_fixtures.h"
#include "services/documents/recording_renderer.h"
#include "services/documents/report_document_fixtures.h"
#include "services/documents/report_pdf_service.h"
#include "support/test_support.h"
#include "utils/errors.h"
#include "utils/formatters.h"
#include "utils/timezone.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// Read afresh at each call, so a check against it holds only if the document was built on the same
// Madrid day.
std::string today() { return format_date(madrid_today(), "%d/%m/%Y"); }  // reports are dated in Madrid

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each search resumes one character after the last match, so overlapping matches count separately:
// "aa" is found twice in "aaa". An empty part would match at every position and give text.size() +
// 1.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Positions of the parts, to check they appear in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const auto& p : parts) {
    // The search starts at the end of the previous part, so parts cannot overlap and a text listed
    // twice must occur twice. In "ab" the parts "b", "a" fail: after "b" the search starts at 2
    // and finds nothing.
    auto pos = text.find(p, at);
    // A fatal assertion needs a void function and returns only from this helper. The calling test
    // runs on to its next check, and the message names the first part not found.
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << p;
    at = pos + p.size();
  }
}

class ReportDocuments : public ::testing::Test {
 protected:
  // Shared with the service, so a test can set errors before a call and read calls, last_html and
  // last_encoding after it. GoogleTest builds a new fixture for each test, so none of this carries
  // over to the next one.
  std::shared_ptr<RecordingRenderer> renderer = std::make_shared<RecordingRenderer>();
  TempDir dir;
  // Must stay below renderer: members are initialized in declaration order, and this initializer
  // reads renderer.
  ReportPdfService service{renderer};
};

}  // namespace

TEST_F(ReportDocuments, EachOperationWritesItsFileAndReturnsThePath) {
  struct Case {
    const char* name;
    // Puts the three differently named methods behind one signature, so the loop can make the same
    // checks on each. The lambdas use the fixture's service and must not outlive the test.
    std::function<std::string(const std::string&)> run;
    const char* title;
    const char* page;
  } cases[] = {
      {"quarterly.pdf",
       [&](const std::string& p) { return service.generate_quarterly_pdf(quarterly_report_data(), p); },
       "Informe Trimestral de Facturaci&oacute;n", "size: A4 portrait"},
      {"issued.pdf", [&](const std::string& p) { return service.generate_register_pdf(issued_register_data(), p); },
       "Libro Registro de Facturas Emitidas &mdash; 2025", "size: A4 landscape"},
      {"received.pdf",
       [&](const std::string& p) { return service.generate_received_register_pdf(received_register_data(), p); },
       "Libro Registro de Facturas Recibidas &mdash; 2025", "size: A4 landscape"},
  };
  // The renderer keeps what the latest conversion gave it, so each document must be checked before
  // the next one runs.
  for (const auto& c : cases) {
    const std::string path = (dir / c.name).string();
    EXPECT_EQ(c.run(path), path);
    EXPECT_TRUE(fs::exists(path)) << c.name;
    EXPECT_EQ(renderer->last_encoding, "utf-8");
    EXPECT_TRUE(has(renderer->last_html, c.title)) << c.name;
    EXPECT_TRUE(has(renderer->last_html, c.page)) << c.name;
    // The documents label the date in two ways and either is accepted here. QuarterlyFrame pins
    // the longer label for the quarterly report.
    EXPECT_TRUE(has(renderer->last_html, "Generado: " + today()) ||
                has(renderer->last_html, "Fecha de generaci&oacute;n: " + today()))
        << c.name;
  }
}

TEST_F(ReportDocuments, ConversionFailures) {
  // A folder that does not exist: nothing is written.
  const auto missing = dir / "no-such-folder" / "r.pdf";
  // Any exception type passes. The rule is that the call fails and does not create the missing
  // folder on its own.
  EXPECT_ANY_THROW(service.generate_quarterly_pdf(quarterly_report_data(), missing.string()));
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  // Errors counted by the renderer.
  renderer->errors = 2;
  // Caught by hand because the message is checked too: it must carry the renderer's error count.
  // If nothing is thrown, FAIL() returns from the test and the steps below do not run.
  try {
    service.generate_register_pdf(issued_register_data(), (dir / "r.pdf").string());
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "PDF generation failed with 2 errors");
  }
  // No broken PDF is left under the final name (as for the invoice documents).
  EXPECT_FALSE(fs::exists(dir / "r.pdf"));

  // A failure in the data stops before the renderer runs.
  renderer->errors = 0;
  // The failed conversion above may already have been counted, so the test compares with a
  // snapshot instead of zero.
  const int calls = renderer->calls;
  Json bad = issued_register_data();
  // The key itself is required, though its contents are not: RegistersOfAnEmptyYear passes an
  // empty annual_totals object and gets zeros.
  bad.erase("annual_totals");
  EXPECT_ANY_THROW(service.generate_register_pdf(bad, (dir / "bad.pdf").string()));
  EXPECT_EQ(renderer->calls, calls);
  EXPECT_FALSE(fs::exists(dir / "bad.pdf"));
}

// A logo that cannot be used gives an empty string, not an exception, so the caller needs no
// separate error path for it.
TEST_F(ReportDocuments, LogoBlock) {
  for (const std::string& path : {std::string(), (dir / "none.png").string()})
    EXPECT_EQ(ReportPdfService::embed_logo(path), "") << path;
  // The file exists and has an image extension, so this case shows that the content decides and
  // not the name.
  write_file(dir / "text.png", "not an image");
  EXPECT_EQ(ReportPdfService::embed_logo((dir / "text.png").string()), "");

  // The expected sizes fit one scale for both sides, the smallest of 160/w, 60/h and 1, with the
  // result cut to whole pixels. 400x100 gives 0.4 and so 160x40; 333x125 gives 0.48, so 159.84
  // becomes 159; 1000x61 gives 0.16, so 9.76 becomes 9. 100x50 already fits and is not enlarged.
  // 2000x5 gives 0.08 and a height of 0.4, which is cut to 0, so there is no block.
  struct Case {
    int w, h;
    const char* size;  // nullptr: no logo block
  } cases[] = {{400, 100, R"(width="160" height="40")"},
               {300, 300, R"(width="60" height="60")"},
               {1000, 61, R"(width="160" height="9")"},
               {333, 125, R"(width="159" height="60")"},
               {480, 180, R"(width="160" height="60")"},
               {100, 50, R"(width="100" height="50")"},
               {2000, 5, nullptr}};
  for (const auto& c : cases) {
    const auto path = dir / ("logo" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".png");
    // Three bytes per pixel, all set to 90. The cast stands before the products so that they are
    // computed in size_t instead of int.
    write_png(path, c.w, c.h, 2, std::vector<unsigned char>(static_cast<size_t>(c.w) * c.h * 3, 90));
    const std::string block = ReportPdfService::embed_logo(path.string());
    if (!c.size) {
      EXPECT_EQ(block, "") << c.w << "x" << c.h;
      continue;
    }
    // The block carries a JPEG data URI even though the source is a PNG. Calling rfind with
    // position 0 tests only the start of the text and does not search the rest.
    EXPECT_EQ(block.rfind(R"(<div class="logo"><img src="data:image/jpeg;base64,)", 0), 0u) << block.substr(0, 60);
    // The leading quote is the end of the src attribute, so this also pins the size right behind
    // the image data and the end of the tag right behind the size.
    EXPECT_TRUE(has(block, std::string("\" ") + c.size + "/></div>")) << c.w << "x" << c.h;
  }

  // With a logo path the quarterly header starts with the block; without one, with the title.
  write_png(dir / "logo.png", 40, 20, 2, std::vector<unsigned char>(40 * 20 * 3, 90));
  // Both builds use the same data, so the logo path is the only thing that can change the start of
  // the header.
  const auto with_logo = service.build_quarterly_html(quarterly_report_data(), (dir / "logo.png").string());
  expect_in_order(with_logo, {"<div class=\"header\">\n<div class=\"logo\">", "<h1>"});
  const auto without = service.build_quarterly_html(quarterly_report_data(), "");
  EXPECT_TRUE(has(without, "<div class=\"header\">\n<h1>"));
}

TEST_F(ReportDocuments, QuarterlyFrame) {
  // The method returns the page as a string and takes no output path, so the text is checked
  // directly without a conversion.
  const std::string html = service.build_quarterly_html(quarterly_report_data(), "");
  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u);
  // In the data only the ampersand is replaced by its entity, while Ñ and ú stay as plain UTF-8.
  // The fixed Spanish labels are written with entities (oacute, mdash), so a search for them must
  // spell them the same way.
  EXPECT_TRUE(has(html,
                  "<strong>Taller Ñandú &amp; Hijos</strong> &mdash; NIF: B12345678<br/>\n"
                  "Calle Mayor 1, 28013 Madrid, Madrid"));
  EXPECT_TRUE(has(html, "<strong>Periodo:</strong> Trimestre 1 &mdash; 2025 (01/01/2025 &ndash; 31/03/2025)"));
  EXPECT_TRUE(has(html, "<strong>Total facturas emitidas:</strong> 3"));
  EXPECT_TRUE(has(html, "Fecha de generaci&oacute;n: " + today()));
  // The section numbers are part of the text, so adding, moving or removing a section means
  // changing these headings as well.
  expect_in_order(html, {"<!-- 1. INVOICES TABLE -->\n<h2>1. Facturas Emitidas</h2>",
                         "<!-- 2. VAT BREAKDOWN -->\n<h2>2. Desglose de IVA Repercutido</h2>",
                         "<!-- 3. IRPF SUMMARY -->\n<h2>3. Resumen de Retenciones IRPF</h2>",
                         "<!-- 4. CLIENT BREAKDOWN -->\n<h2>4. Desglose por Cliente</h2>",
                         "<!-- 5. YTD ACCUMULATED -->\n<h2>5. Datos Acumulados del Ejercicio</h2>", "<!-- FOOTER -->",
                         "Este informe es un resumen informativo generado por Nubelia."});
  // The footer names the version actually running.
  EXPECT_TRUE(
      has(html, "Generado por Nubelia v" + std::string(kAppVersion) + " &mdash; " + std::string(kProductWebDomain)));
  // Catches a version number written into the template by hand. It holds only while kAppVersion is
  // not 4.1.1 itself.
  EXPECT_FALSE(has(html, "v4.1.1"));

  // Address line variants and an empty issuer.
  struct Case {
    // A missing part of the address takes its separator with it: a town alone has no leading
    // comma, and street plus province are joined by a single one. With all parts the line reads
    // street, postal code and town, province, as checked above.
    const char* issuer;
    const char* line;
  } cases[] = {
      {R"({"town": "Madrid"})", "<br/>\nMadrid\n"},
      {R"({"postal_code": "28013"})", "<br/>\n28013\n"},
      {R"({"address": "C/ Sol 2", "province": "Toledo"})", "<br/>\nC/ Sol 2, Toledo\n"},
      {R"({})", "<strong></strong> &mdash; NIF: <br/>\n\n"},
  };
  for (const auto& c : cases) {
    Json data = quarterly_report_data();
    // Replaces the whole issuer, so that keys not named in the case are really absent and not left
    // over from the sample data.
    data["issuer"] = Json::parse(c.issuer);
    EXPECT_TRUE(has(service.build_quarterly_html(data, ""), c.line)) << c.issuer;
  }

  // Quarter 4 and an empty quarter: still written, each section with its own empty text.
  Json q4 = quarterly_report_data();
  // Quarter and dates are separate inputs and must be changed together to stay consistent. The ISO
  // date 2024-10-01 is printed as 01/10/2024.
  q4["period"] = Json::parse(R"({"year": 2024, "quarter": 4, "start_date": "2024-10-01", "end_date": "2024-12-31"})");
  q4["invoices"] = Json::array();
  q4["vat_breakdown"] = Json::array();
  q4["client_breakdown"] = Json::array();
  // Set along with the emptied list, because totals is a part of the input of its own.
  q4["totals"]["count"] = 0;
  const std::string empty = service.build_quarterly_html(q4, "");
  EXPECT_TRUE(has(empty, "Trimestre 4 &mdash; 2024 (01/10/2024 &ndash; 31/12/2024)"));
  EXPECT_TRUE(has(empty, "<strong>Total facturas emitidas:</strong> 0"));
  EXPECT_TRUE(has(empty, "<p style=\"color:#666;\">No hay facturas en este periodo.</p>"));
  EXPECT_TRUE(has(empty, "<p style=\"color:#666;\">Sin datos de IVA.</p>"));
  EXPECT_TRUE(has(empty, "<p style=\"color:#666;\">Sin datos de clientes.</p>"));

  // Missing keys stop the document.
  for (const char* key : {"period", "issuer", "invoices", "totals", "ytd_accumulated"}) {
    // A fresh copy for each key, so exactly one key is missing in each round and the failure
    // cannot come from an earlier erase.
    Json data = quarterly_report_data();
    data.erase(key);
    EXPECT_ANY_THROW(service.build_quarterly_html(data, "")) << key;
  }
}

// The section builders are static and return only their own fragment, so the ReportSections tests
// need no fixture, renderer or file.
TEST(ReportSections, InvoicesTable) {
  const std::string html = ReportPdfService::build_invoices_table(report_invoices_q1());
  EXPECT_EQ(html.rfind("<table>\n<tr>\n    <th>N&ordm; Factura</th>\n    <th>Fecha</th>\n", 0), 0u);
  // The total is base plus VAT minus withholding: 100 + 21 - 15 = 106. The client name holds angle
  // brackets and an ampersand and must come out escaped, or a browser would read part of it as a
  // tag.
  EXPECT_TRUE(has(html,
                  "<tr><td>A-0001</td><td>15/01/2025</td><td>Cliente &lt;Uno&gt; &amp; Cía (A11111111)</td>"
                  "<td class=\"num\">100,00</td><td class=\"num\">21%</td><td class=\"num\">21,00</td>"
                  "<td class=\"num\">15,00</td><td class=\"num\">106,00</td></tr>\n"));
  // Lines at two rates: both rates stand beside the VAT of all lines.
  EXPECT_TRUE(has(html,
                  "<td class=\"num\">300,00</td><td class=\"num\">10% / 21%</td><td class=\"num\">41,00</td>"
                  "<td class=\"num\">0,00</td><td class=\"num\">341,00</td>"));
  // The sums keep the rule of the rows: 1400 + 272 - 165 = 1507. The mixed invoice adds 41 to the
  // VAT, from 200 at 10% and 100 at 21%. The label spans number, date and client, and the rate
  // cell stays empty because rates cannot be added up.
  EXPECT_TRUE(has(html,
                  "\n<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">"
                  "1.400,00</td><td></td><td class=\"num\">272,00</td><td class=\"num\">165,00</td>"
                  "<td class=\"num\">1.507,00</td></tr>\n</table>"));

  // Absent keys print as blanks or zeros, and a date already in day-first form passes unchanged.
  // Rates are printed as whole percents with halves going to the even number: 10.5 gives 10% and
  // 7.5 gives 8%.
  struct Case {
    const char* invoice;
    const char* row;
  } cases[] = {
      {R"({"invoice_number": "77"})",
       "<tr><td>77</td><td></td><td> ()</td><td class=\"num\">0,00</td>"
       "<td class=\"num\">0%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td>"
       "<td class=\"num\">0,00</td></tr>"},
      {R"({"issue_date": "15/03/2025"})", "<tr><td></td><td>15/03/2025</td>"},
      {R"({"items": [{"quantity": 1, "unit_price": 1234.5, "vat_rate": 0}]})",
       "<td class=\"num\">1.234,50</td><td class=\"num\">0%</td>"},
      {R"({"items": [{"quantity": 1, "unit_price": -100, "vat_rate": 10.5}]})",
       "<td class=\"num\">-100,00</td><td class=\"num\">10%</td>"},
      {R"({"items": [{"quantity": 1, "unit_price": 10, "vat_rate": 7.5}]})", "<td class=\"num\">8%</td>"},
  };
  for (const auto& c : cases) {
    Json list = Json::array({Json::parse(c.invoice)});
    EXPECT_TRUE(has(ReportPdfService::build_invoices_table(list), c.row)) << c.invoice;
  }
  // Sums are rounded once, when printed.
  Json small = Json::parse(R"([{"items": [{"quantity": 1, "unit_price": 0.1}]},
                               {"items": [{"quantity": 1, "unit_price": 0.2}]}])");
  // In binary floating point 0.1 + 0.2 is slightly above 0.3; the excess disappears at two
  // decimals.
  EXPECT_TRUE(
      has(ReportPdfService::build_invoices_table(small), "<strong>TOTALES</strong></td><td class=\"num\">0,30"));
  // An absent key has a fallback, but a value of the wrong type does not: a recipient given as
  // text and a rate given as text both throw.
  EXPECT_ANY_THROW(ReportPdfService::build_invoices_table(Json::parse(R"([{"recipient": "x"}])")));
  EXPECT_ANY_THROW(
      ReportPdfService::build_invoices_table(Json::parse(R"([{"items": [{"quantity": 1, "vat_rate": "x"}]}])")));
}

TEST(ReportSections, VatTable) {
  // The word Exento depends on the rate before rounding: an exact 0 gets it, while 0.5 is rounded
  // to the even 0 and printed as 0%. The totals add the three rows: 1234.5 - 100 + 0.1 = 1134.6
  // and 49.38 + 0 + 0.2 = 49.58.
  const Json rows = Json::parse(R"([{"vat_rate": 4.0, "tax_base": 1234.5, "vat_amount": 49.38},
                                    {"vat_rate": 0, "tax_base": -100, "vat_amount": 0},
                                    {"vat_rate": 0.5, "tax_base": 0.1, "vat_amount": 0.2}])");
  // The whole fragment is compared, so a change of markup or spacing in this table must be made
  // here too. Unlike in the invoice table, the amounts carry the euro sign.
  EXPECT_EQ(ReportPdfService::build_vat_table(rows),
            "<table>\n<tr>\n    <th style=\"width:30%;\">Tipo IVA</th>\n    <th class=\"num\">Base Imponible</th>\n"
            "    <th class=\"num\">Cuota IVA</th>\n</tr>\n"
            "<tr><td>4%</td><td class=\"num\">1.234,50 €</td><td class=\"num\">49,38 €</td></tr>\n"
            "<tr><td>Exento</td><td class=\"num\">-100,00 €</td><td class=\"num\">0,00 €</td></tr>\n"
            "<tr><td>0%</td><td class=\"num\">0,10 €</td><td class=\"num\">0,20 €</td></tr>\n"
            "<tr class=\"totals\">\n    <td><strong>TOTAL</strong></td>\n    <td class=\"num\">1.134,60 €</td>\n"
            "    <td class=\"num\">49,58 €</td>\n</tr>\n</table>");
  EXPECT_EQ(ReportPdfService::build_vat_table(Json::array()), "<p style=\"color:#666;\">Sin datos de IVA.</p>");
  // The row lacks vat_amount. There is no fallback for it here, while the invoice table prints
  // 0,00 for absent figures.
  EXPECT_ANY_THROW(ReportPdfService::build_vat_table(Json::parse(R"([{"vat_rate": 21, "tax_base": 1}])")));
}

TEST(ReportSections, IrpfSummary) {
  const std::string alert = "<div class=\"alert\">&#9888; M&aacute;s del 70% de sus facturas";
  // The percentage is taken from the data and not worked out from the counts, as 0 of 0 with
  // 100,0% shows. The alert starts at 70.0 itself, is off at 69.9, and stays off when there are no
  // invoices, even at 100.
  struct Case {
    double base, withheld;
    int count, total;
    double pct;
    bool alert;
    const char* counts;
  } cases[] = {
      {7000, 1050, 7, 10, 70.0, true, "7 de 10\n        (70,0%)"},
      {100, 15, 699, 1000, 69.9, false, "699 de 1000\n        (69,9%)"},
      {0, 0, 0, 0, 100.0, false, "0 de 0\n        (100,0%)"},
      {0, 0, 0, 0, 0.0, false, "0 de 0\n        (0,0%)"},
      {1000, 1234.5, 4, 4, 100.0, true, "4 de 4\n        (100,0%)"},
  };
  for (const auto& c : cases) {
    Json irpf = {{"total_base", c.base},
                 {"total_withheld", c.withheld},
                 {"invoice_count", c.count},
                 {"total_invoices", c.total},
                 {"pct_with_irpf", c.pct}};
    const std::string html = ReportPdfService::build_irpf_section(irpf);
    // The expected amounts come from format_es_currency, so these checks cover where the figures
    // stand and not the number format itself.
    EXPECT_EQ(html.rfind("<div class=\"summary-box\">\n    <div class=\"summary-row\">\n"
                         "        <span class=\"summary-label\">Base sujeta a retenci&oacute;n:</span>\n        " +
                             format_es_currency(c.base) + "\n    </div>\n",
                         0),
              0u);
    EXPECT_TRUE(has(html, "Total retenciones IRPF:</span>\n        " + format_es_currency(c.withheld)));
    EXPECT_TRUE(has(html, c.counts)) << c.pct;
    // Without the alert the fragment must end with a closing tag and a newline, 7 characters. With
    // it, the alert box begins at exactly that point.
    if (c.alert)
      EXPECT_TRUE(has(html, "</div>\n" + alert)) << c.pct;
    else
      EXPECT_EQ(html.substr(html.size() - 7), "</div>\n") << c.pct;
  }
  EXPECT_ANY_THROW(ReportPdfService::build_irpf_section(Json::parse(R"({"total_base": 1})")));
}

TEST(ReportSections, ClientsAndYearToDate) {
  const Json clients = Json::parse(R"([{"name": "Desconocido", "nif": "N/A", "count": 1, "tax_base": 10,
      "vat_amount": 2.1, "irpf_amount": 0, "total": 12.1},
      {"name": "Zeta & Co", "nif": "B1", "count": 2, "tax_base": 1000, "vat_amount": 210, "irpf_amount": 150,
       "total": 1060}])");
  // Unlike the VAT table, this one has no totals row and closes straight after the last client.
  EXPECT_EQ(ReportPdfService::build_clients_table(clients),
            "<table>\n<tr>\n    <th>Cliente (NIF)</th>\n    <th class=\"num\">N&ordm; Fact.</th>\n"
            "    <th class=\"num\">Base Imp.</th>\n    <th class=\"num\">Cuota IVA</th>\n"
            "    <th class=\"num\">Ret. IRPF</th>\n    <th class=\"num\">Total</th>\n</tr>\n"
            "<tr><td>Desconocido (N/A)</td><td class=\"num\">1</td><td class=\"num\">10,00 €</td>"
            "<td class=\"num\">2,10 €</td><td class=\"num\">0,00 €</td><td class=\"num\">12,10 €</td></tr>\n"
            "<tr><td>Zeta &amp; Co (B1)</td><td class=\"num\">2</td><td class=\"num\">1.000,00 €</td>"
            "<td class=\"num\">210,00 €</td><td class=\"num\">150,00 €</td><td class=\"num\">1.060,00 €</td></tr>\n"
            "</table>");
  EXPECT_EQ(ReportPdfService::build_clients_table(Json::array()),
            "<p style=\"color:#666;\">Sin datos de clientes.</p>");

  // Quarter 1 stands alone, while later quarters are shown as a range that starts at T1, so 4
  // gives T1..T4.
  struct Case {
    int quarter;
    const char* label;
  } cases[] = {{1, "T1 (2025):"}, {2, "T1..T2 (2025):"}, {4, "T1..T4 (2025):"}};
  for (const auto& c : cases) {
    const std::string html = ReportPdfService::build_ytd_section(Json{{"income", 12345.678}, {"withholdings", 0}},
                                                                 Json{{"quarter", c.quarter}, {"year", 2025}});
    EXPECT_TRUE(has(html, std::string("Ingresos acumulados ") + c.label + "</span>\n        12.345,68 €")) << c.label;
    EXPECT_TRUE(has(html, std::string("Retenciones acumuladas ") + c.label + "</span>\n        0,00 €")) << c.label;
    // These 13 characters are two closing tags with a newline between them and none after the
    // last.
    EXPECT_EQ(html.substr(html.size() - 13), "</div>\n</div>");
  }
  // The quarter must be a number; text holding a digit is not converted.
  EXPECT_ANY_THROW(ReportPdfService::build_ytd_section(Json{{"income", 1}, {"withholdings", 0}},
                                                       Json{{"quarter", "1"}, {"year", 2025}}));
}

TEST_F(ReportDocuments, IssuedRegister) {
  const std::string html = service.build_register_html(issued_register_data(), "");
  EXPECT_TRUE(has(html, "<strong>Taller Ñandú &amp; Hijos</strong> &mdash; NIF: B12345678"));
  // Issued invoices are registered under article 63 of the VAT regulation.
  EXPECT_TRUE(has(html, "Art. 63 del Reglamento del IVA (Real Decreto 1624/1992)"));
  EXPECT_TRUE(has(html, "conforme al art&iacute;culo 63 del"));
  // Two spellings are ruled out because one place abbreviates the article and the other writes the
  // word with an entity just before "culo".
  EXPECT_FALSE(has(html, "Art. 68"));
  EXPECT_FALSE(has(html, "culo 68"));
  EXPECT_TRUE(has(html, "Generado por Nubelia v" + std::string(kAppVersion) + " &mdash; "));
  // Nine columns whose widths add up to 100%. Their number must agree with the colspans below: 9
  // for a quarter header, and 4 + 1 + 1 + 1 + 2 for a subtotal or the annual total.
  EXPECT_TRUE(has(html,
                  "<colgroup><col style=\"width:11%;\"/><col style=\"width:10%;\"/><col style=\"width:12%;\"/>"
                  "<col style=\"width:18%;\"/><col style=\"width:13%;\"/><col style=\"width:7%;\"/>"
                  "<col style=\"width:12%;\"/><col style=\"width:6%;\"/><col style=\"width:11%;\"/></colgroup>"));
  // The mixed invoice takes two rows but counts once, so the subtotal says 3 facturas. The year
  // adds quarter 2 with its negative invoice: 1400 - 100 = 1300, 272 - 21 = 251 and 3 + 1 = 4
  // invoices. The word facturas stays plural even for 1.
  expect_in_order(
      html,
      {"<tr class=\"quarter-header\"><td colspan=\"9\"><strong>Trimestre 1</strong></td></tr>",
       "<tr><td>A-0001</td><td>15/01/2025</td><td>A11111111</td><td>Cliente &lt;Uno&gt; &amp; Cía</td>"
       "<td class=\"num\">100,00</td><td class=\"num\">21%</td><td class=\"num\">21,00</td><td>F1</td>"
       "<td>Correcto</td></tr>",
       // One row per rate for the mixed invoice.
       "<tr><td>A-0002</td><td>10/02/2025</td><td>B22222222</td><td>Beta Servicios SL</td><td class=\"num\">200,00"
       "</td><td class=\"num\">10%</td><td class=\"num\">20,00</td><td>F1</td><td>pending</td></tr>",
       "<tr><td>A-0002</td><td>10/02/2025</td><td>B22222222</td><td>Beta Servicios SL</td><td class=\"num\">100,00"
       "</td><td class=\"num\">21%</td><td class=\"num\">21,00</td><td>F1</td><td>pending</td></tr>",
       "<tr class=\"subtotals\"><td colspan=\"4\"><strong>Subtotal T1</strong> (3 facturas)</td>"
       "<td class=\"num\">1.400,00</td><td></td><td class=\"num\">272,00</td><td colspan=\"2\"></td></tr>",
       "<strong>Trimestre 2</strong></td></tr>",
       "<td class=\"num\">-100,00</td><td class=\"num\">21%</td><td class=\"num\">-21,00</td><td>R1</td>"
       "<td>pending</td></tr>",
       "(1 facturas)", "<strong>Trimestre 3</strong> &mdash; Sin facturas</td></tr>",
       "<strong>Trimestre 4</strong> &mdash; Sin facturas</td></tr>",
       "<tr class=\"totals\"><td colspan=\"4\"><strong>TOTAL ANUAL 2025</strong> (4 facturas)</td>"
       "<td class=\"num\">1.300,00</td><td></td><td class=\"num\">251,00</td><td colspan=\"2\"></td></tr>",
       "</table>", "<div class=\"legal-note\">"});

  // Name cut at 30 characters, fallbacks of the number, date, type and status.
  struct Case {
    // The limit counts characters, not bytes: Á takes two bytes in UTF-8, yet the name of 30
    // letters and digits stays whole. With one more, the first 27 are kept and three dots follow,
    // which makes 30 again.
    const char* invoice;
    const char* row;
  } cases[] = {
      {R"({"recipient": {"name": "ÁBCDEFGHIJKLMNOPQRSTUVWXYZ1234"}})", "<td>ÁBCDEFGHIJKLMNOPQRSTUVWXYZ1234</td>"},
      {R"({"recipient": {"name": "ÁBCDEFGHIJKLMNOPQRSTUVWXYZ12345"}})", "<td>ÁBCDEFGHIJKLMNOPQRSTUVWXYZ1...</td>"},
      {R"({"invoice_number": "9"})",
       "<tr><td>9</td><td></td><td></td><td></td><td class=\"num\">0,00</td>"
       "<td class=\"num\">0%</td><td class=\"num\">0,00</td><td>F1</td><td>pending</td>"},
      {R"({"issue_date": "31/12/2025", "items": [{"quantity": 1, "unit_price": 10, "vat_rate": 5.5}]})",
       "<td>31/12/2025</td><td></td><td></td><td class=\"num\">10,00</td><td class=\"num\">6%</td>"},
  };
  for (const auto& c : cases) {
    Json data = issued_register_data();
    // Quarter 3 is empty in the sample data, so the invoice of the case is the only one in it.
    data["quarters"]["3"]["invoices"] = Json::array({Json::parse(c.invoice)});
    EXPECT_TRUE(has(service.build_register_html(data, ""), c.row)) << c.invoice;
  }
}

TEST_F(ReportDocuments, RegistersOfAnEmptyYear) {
  struct Case {
    // Empty objects are valid input for the quarters and the annual totals: absent quarters are
    // treated as empty and absent totals print as 0,00.
    Json data;
    std::function<std::string(const Json&)> build;
    const char* empty_row;
    const char* annual;
  } cases[] = {
      {Json{{"year", 2024}, {"quarters", Json::object()}, {"annual_totals", Json::object()}},
       [&](const Json& d) { return service.build_register_html(d, ""); }, " &mdash; Sin facturas</td></tr>",
       "<strong>TOTAL ANUAL 2024</strong> (0 facturas)</td><td class=\"num\">0,00</td><td></td>"
       "<td class=\"num\">0,00</td><td colspan=\"2\"></td></tr>"},
      {Json{{"year", 2024}, {"quarters", Json::object()}, {"annual_totals", Json::object()}},
       [&](const Json& d) { return service.build_received_register_html(d, ""); },
       " &mdash; Sin facturas recibidas</td></tr>",
       "<strong>TOTAL ANUAL 2024</strong> (0 facturas)</td><td class=\"num\">0,00</td><td></td>"
       "<td class=\"num\">0,00</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td></tr>"},
  };
  for (const auto& c : cases) {
    const std::string html = c.build(c.data);
    // Each of the four quarters gets its line although the data names none of them.
    EXPECT_EQ(count_of(html, c.empty_row), 4u);
    EXPECT_FALSE(has(html, "class=\"subtotals\""));
    EXPECT_TRUE(has(html, c.annual));
    // The registers accept data without an issuer and print blanks, whereas the quarterly report
    // throws when that key is missing.
    EXPECT_TRUE(has(html, "<strong></strong> &mdash; NIF: </div>"));
    Json missing = c.data;
    // The year is printed in the annual total and, unlike the issuer, has no fallback.
    missing.erase("year");
    EXPECT_ANY_THROW(c.build(missing));
  }
}

TEST_F(ReportDocuments, ReceivedRegister) {
  const std::string html = service.build_received_register_html(received_register_data(), "");
  EXPECT_TRUE(has(html, "Art. 64 del Reglamento del IVA (Real Decreto 1624/1992)"));
  // This footer carries no version, unlike those of the issued register and the quarterly report.
  EXPECT_TRUE(has(html, "<div class=\"footer\">Generado por Nubelia &mdash; "));
  EXPECT_TRUE(has(html, "<col style=\"width:9%;\"/><col style=\"width:11%;\"/><col style=\"width:18%;\"/>"));
  // The rows are not put in ascending date order: 20/03 stands before 05/01. Withholding is taken
  // off the total, 200 + 42 - 30 = 212, and the subtotal adds both rows, 121 + 212 = 333. The
  // second supplier's name is cut to 25 characters and three dots.
  expect_in_order(
      html,
      {"<th>N&ordm; Factura</th><th>Fecha</th><th>NIF Prov.</th><th>Proveedor</th><th class=\"num\">Base Imp.</th>"
       "<th class=\"num\">IVA</th><th class=\"num\">Cuota IVA</th><th class=\"num\">Retenci&oacute;n</th>"
       "<th class=\"num\">Total</th>",
       "<tr><td>P-77</td><td>20/03/2025</td><td>B33333333</td><td>Papelería Central</td><td class=\"num\">100,00</td>"
       "<td class=\"num\">21%</td><td class=\"num\">21,00</td><td class=\"num\">0,00</td><td class=\"num\">121,00</td>"
       "</tr>",
       "<tr><td>2025/15</td><td>05/01/2025</td><td>B44444444</td><td>Asesoría Fiscal López y A...</td>"
       "<td class=\"num\">200,00</td><td class=\"num\">21%</td><td class=\"num\">42,00</td>"
       "<td class=\"num\">30,00</td><td class=\"num\">212,00</td></tr>",
       "<strong>Subtotal T1</strong> (2 facturas)</td><td class=\"num\">300,00</td><td></td><td class=\"num\">63,00"
       "</td><td class=\"num\">30,00</td><td class=\"num\">333,00</td></tr>",
       "<strong>Trimestre 2</strong> &mdash; Sin facturas recibidas",
       "<strong>TOTAL ANUAL 2025</strong> (2 facturas)"});

  // The name limit is 28 here, against 30 in the issued register: 28 letters stay whole, 29 become
  // 25 and three dots. Figures may be stored as text: the spaces around 12.50 are ignored and the
  // point is read as the decimal mark. The total is not worked out from the other figures, so 99
  // stands beside a base of 12,50.
  struct Case {
    const char* spending;
    const char* cells;
  } cases[] = {
      {R"({"supplier_name": "ABCDEFGHIJKLMNOPQRSTUVWXYZ12"})", "<td>ABCDEFGHIJKLMNOPQRSTUVWXYZ12</td>"},
      {R"({"supplier_name": "ABCDEFGHIJKLMNOPQRSTUVWXYZ123"})", "<td>ABCDEFGHIJKLMNOPQRSTUVWXY...</td>"},
      {R"({"base": " 12.50 ", "vat_rate": 10.5, "total": 99})",
       "<td class=\"num\">12,50</td><td class=\"num\">10%</td><td class=\"num\">0,00</td><td class=\"num\">0,00</td>"
       "<td class=\"num\">99,00</td>"},
      // A figure that cannot be read is printed as stored, never as 0,00.
      {R"({"base": "12,50", "vat_amount": "n/a & co", "total": ""})",
       "<td class=\"num\">12,50</td><td class=\"num\">0%</td><td class=\"num\">n/a &amp; co</td>"
       "<td class=\"num\">0,00</td><td class=\"num\">0,00</td>"},
  };
  for (const auto& c : cases) {
    Json data = received_register_data();
    // The assignment replaces quarter 4 as a whole, so the entry of the case is the only one in
    // it. Its totals can stay empty because only the row is looked at.
    data["quarters"]["4"] = {{"spendings", Json::array({Json::parse(c.spending)})}, {"totals", Json::object()}};
    EXPECT_TRUE(has(service.build_received_register_html(data, ""), c.cells)) << c.spending;
  }
  Json bad = received_register_data();
  // Wrong types are refused for names: a number as supplier name throws, although unreadable text
  // in a figure is accepted and printed.
  bad["quarters"]["1"]["spendings"][0]["supplier_name"] = 12;
  EXPECT_ANY_THROW(service.build_received_register_html(bad, ""));
}
