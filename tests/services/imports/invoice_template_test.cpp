// The batch-invoice template: its CSV twin, the example dates, and the workbook read back
// by the importer and checked from outside (unzip and xmllint on its parts).
#include <gtest/gtest.h>

#include "models/invoice.h"
#include "services/imports/import_layouts.h"
#include "services/imports/imports_test_support.h"
#include "services/imports/invoice_rows.h"
#include "services/imports/invoice_template.h"
#include "services/imports/tabular_reader.h"
#include "support/test_support.h"

namespace nubelia::imports {
namespace {

// Binary mode hands over the bytes as written, so the byte-order mark and the CRLF line ends can
// be checked. A file that cannot be opened gives an empty string, which fails the prefix checks
// instead of stopping the run.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InvoiceTemplate, ExampleDatesAreTodayAndTheFifteenthOfNextMonth) {
  // Each case fixes "today", so the result does not hang on the clock. The due date is the
  // fifteenth of the following month whatever the day: 2025-01-31 gives 15/02/2025 though February
  // has no 31st, and the two December days move on to January 2026.
  struct Case {
    const char* today;
    const char* day;
    const char* due;
  } cases[] = {{"2025-01-31", "31/01/2025", "15/02/2025"},
               {"2025-12-01", "01/12/2025", "15/01/2026"},
               {"2025-12-31", "31/12/2025", "15/01/2026"},
               {"2025-03-15", "15/03/2025", "15/04/2025"},
               {"2025-02-28", "28/02/2025", "15/03/2025"}};
  for (const auto& c : cases) {
    const auto rows = InvoiceTemplate::invoice_template_example_rows(c.today);
    ASSERT_EQ(rows.size(), 3u);
    // Columns 4 and 5, counted from zero, are the issue date and the due date. The date goes in as
    // year-month-day and comes out day first.
    EXPECT_EQ(rows[0][4], c.day);
    EXPECT_EQ(rows[0][5], c.due) << c.today;
    EXPECT_EQ(rows[2][5], "");
  }
}

TEST(InvoiceTemplate, SuffixChoosesTheFormatAndTheCsvTwinHasABom) {
  test::TempDir dir;
  // The suffix is matched without regard to case, and the macro-enabled one gets a workbook too.
  for (const char* name : {"t.XLSX", "t.xlsm"}) {
    ASSERT_TRUE(InvoiceTemplate::create_invoices_template((dir / name).string()));
    // An xlsx file is a zip archive, and those begin with the letters PK.
    EXPECT_EQ(read_bytes((dir / name).string()).substr(0, 2), "PK") << name;
  }
  // Whatever is not a workbook suffix becomes CSV, a name without a suffix included.
  for (const char* name : {"t.csv", "t.txt", "plantilla"}) {
    ASSERT_TRUE(InvoiceTemplate::create_invoices_template((dir / name).string()));
    const auto text = read_bytes((dir / name).string());
    // Searching backwards from position 0 can match only at the very start, so 0 means that the
    // text begins with the mark and the headers.
    EXPECT_EQ(text.rfind("\xEF\xBB\xBFReferencia factura,NIF destinatario,", 0), 0u) << name;
    // The address holds a comma, so it must be quoted or it would split into two columns.
    EXPECT_NE(text.find(",\"Calle Mayor 1, Madrid\","), std::string::npos);
    EXPECT_NE(text.find("\r\nINV002,B87654323,"), std::string::npos);
  }
  // A missing parent folder is a plain false for both formats, and the attempt must not create the
  // folder.
  EXPECT_FALSE(InvoiceTemplate::create_invoices_template((dir / "no/such/t.xlsx").string()));
  EXPECT_FALSE(InvoiceTemplate::create_invoices_template((dir / "no/such/t.csv").string()));
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST(InvoiceTemplate, TheWorkbookReadsBackAsItsTwoExampleInvoices) {
  test::TempDir dir;
  const auto path = (dir / "plantilla.xlsx").string();
  ASSERT_TRUE(InvoiceTemplate::create_invoices_template(path));
  // The sheet's headings are Spanish; the alias table brings them to the keys looked up below,
  // such as "quantity".
  const auto rows = test::read_all(path, ImportLayouts::kInvoicesHeaders, &ImportLayouts::invoice_header_aliases());
  ASSERT_EQ(rows.size(), 3u);  // the formatted empty rows down to 1000 are skipped
  EXPECT_EQ(rows[0].at("quantity"), "5");
  EXPECT_EQ(rows[0].at("unit_price"), "100.00");  // written as text
  EXPECT_EQ(rows[2].at("recipient_type"), "individual");
  // And the importer accepts them: two invoices, no refusal.
  const auto [invoices, errors] = BatchInvoiceRows::parse_invoices_csv(path);
  // Three rows make two invoices, because the first invoice takes two of them as its items. ASSERT
  // guards the indexing that follows.
  ASSERT_EQ(invoices.size(), 2u);
  EXPECT_EQ(invoices[0]["items"].size(), 2u);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST(InvoiceTemplate, TheWorkbooksPartsCheckedFromOutside) {
  test::TempDir dir;
  const auto path = (dir / "plantilla.xlsx").string();
  ASSERT_TRUE(InvoiceTemplate::create_invoices_template(path));
  auto part = [&](const std::string& name) { return test::workbook_part(path, name); };
  // The expressions match on local-name() because the parts' elements sit in an XML namespace,
  // where a bare element name would find nothing.
  auto xpath = [&](const std::string& xml, const std::string& expr) { return test::xpath_of(dir.path(), xml, expr); };
  const std::string workbook = part("xl/workbook.xml");
  EXPECT_EQ(xpath(workbook, "string(//*[local-name()='sheet'][2]/@name)"), "Listas");
  EXPECT_EQ(xpath(workbook, "string(//*[local-name()='sheet'][2]/@state)"), "hidden");
  EXPECT_EQ(xpath(workbook, "string(//*[local-name()='sheet'][1]/@name)"), "Facturas");
  const std::string sheet = part("xl/worksheets/sheet1.xml");
  EXPECT_EQ(xpath(sheet, "count(//*[local-name()='dataValidation'])"), "8");
  // This list is a range of twenty cells on the hidden second sheet, while the shorter lists are
  // written inline between quotes. Moving or resizing the list on that sheet changes this formula.
  EXPECT_EQ(xpath(sheet, "string(//*[local-name()='dataValidation'][@sqref='O2:O1000']/*[local-name()='formula1'])"),
            "Listas!$A$2:$A$21");
  EXPECT_EQ(xpath(sheet, "string(//*[local-name()='dataValidation'][@sqref='L2:L1000']/*[local-name()='formula1'])"),
            "\"21,10,4,0\"");
  // A quantity may have decimals (1.5 hours): the sheet takes any number above 0.
  EXPECT_EQ(xpath(sheet, "string(//*[local-name()='dataValidation'][@sqref='J2:J1000']/@type)"), "decimal");
  // K is the unit price: its lower bound is inclusive, unlike that of the quantity.
  EXPECT_EQ(xpath(sheet, "string(//*[local-name()='dataValidation'][@sqref='K2:K1000']/@operator)"),
            "greaterThanOrEqual");
  EXPECT_EQ(xpath(sheet, "string(//*[local-name()='dataValidation'][@sqref='H2:H1000']/@errorTitle)"),
            "Valor no válido");
  // The used range reaches row 1000 because formatted empty cells count, the same last row at
  // which the validations end.
  EXPECT_EQ(xpath(sheet, "string(//*[local-name()='dimension']/@ref)"), "A1:P1000");
  EXPECT_EQ(xpath(sheet, "string(//*[local-name()='autoFilter']/@ref)"), "A1:P1");
  // The scrolling pane starts at row 2, which keeps the header row in view.
  EXPECT_EQ(xpath(sheet, "string(//*[local-name()='pane']/@topLeftCell)"), "A2");
  // Only the whole part is compared, since the stored width also carries the padding the writer
  // adds.
  EXPECT_EQ(xpath(sheet, "string(//*[local-name()='col'][@min='4']/@width)").substr(0, 2), "34");
  const std::string guide = part("xl/worksheets/sheet3.xml");
  EXPECT_EQ(xpath(guide, "string(//*[local-name()='col'][@min='2']/@width)").substr(0, 2), "95");
  // The rates the instructions offer.
  EXPECT_EQ(xpath(part("xl/sharedStrings.xml"),
                  "count(//*[local-name()='t'][.='21, 10, 4 o 0 (porcentaje). Por defecto 21.'])"),
            "1");
  // The payment list names each code as the invoice reads it: 01 a transfer, cash 02.
  EXPECT_EQ(xpath(sheet, "string(//*[local-name()='dataValidation'][@sqref='H2:H1000']/*[local-name()='formula1'])"),
            "\"01 - Transferencia Bancaria,02 - Efectivo,03 - Tarjeta de Crédito,04 - Domiciliado,05 - Plataforma "
            "Online\"");
}

// Each payment option of the template, reduced to its code as the importer reads it, names
// the payment the invoice and its PDF print for that code.
TEST(InvoiceTemplate, ThePaymentOptionsNameTheirCodesAsTheInvoiceDoes) {
  // If the key were missing the list would stay empty, and the size comparison below would catch
  // it.
  std::vector<std::string> payments;
  for (const auto& [key, options] : ImportLayouts::xlsx_dropdowns())
    if (key == "payment_type") payments = options;
  ASSERT_EQ(payments.size(), payment_types().size());
  for (const std::string& option : payments) {
    // For "01 - Transferencia Bancaria" the code is "01"; the last check puts the option together
    // again from that code and the invoice's Spanish name.
    const std::string code = TabularReader::strip_label(option);
    // ASSERT, so that the name is not looked up under an unknown code.
    ASSERT_TRUE(payment_types().contains(code)) << option;
    EXPECT_EQ(option, code + " - " + payment_types()[code]["es"].get<std::string>());
  }
}

// Each column's header, width and whether its cells carry a number format (text "@" or the
// price's "0.00"): an empty row below the examples shows the formatted cells only.
TEST(InvoiceTemplate, EachColumnsHeaderWidthAndFormat) {
  test::TempDir dir;
  const auto path = (dir / "plantilla.xlsx").string();
  ASSERT_TRUE(InvoiceTemplate::create_invoices_template(path));
  const std::string sheet = test::workbook_part(path, "xl/worksheets/sheet1.xml");
  const std::string strings = test::workbook_part(path, "xl/sharedStrings.xml");
  const std::string styles = test::workbook_part(path, "xl/styles.xml");
  auto xpath = [&](const std::string& xml, const std::string& expr) { return test::xpath_of(dir.path(), xml, expr); };
  // The entries stand in sheet order, A to P; their position alone gives the column letter and
  // number used in the loop.
  const struct {
    const char* header;
    int width;
    bool formatted;
  } columns[] = {
      {"Referencia factura", 16, true},
      {"NIF destinatario", 15, true},
      {"Nombre destinatario", 28, false},
      {"Dirección destinatario", 34, false},
      {"Fecha emisión", 14, true},
      {"Fecha vencimiento", 14, true},
      {"Tipo de factura", 22, true},
      {"Forma de pago", 24, true},
      {"Concepto", 32, false},
      {"Cantidad", 10, false},
      {"Precio unitario", 14, true},
      {"% IVA", 8, false},
      {"Canal de envío", 24, true},
      {"Tipo de destinatario", 20, true},
      {"Clave de régimen IVA", 22, true},
      {"Email destinatario", 28, true},
  };
  // Both tables are indexed together, so their lengths must agree first.
  ASSERT_EQ(ImportLayouts::kInvoicesHeadersEs.size(), std::size(columns));
  for (std::size_t c = 0; c < std::size(columns); ++c) {
    SCOPED_TRACE(columns[c].header);
    // One letter is enough up to 26 columns; the sixteenth is P.
    const std::string letter(1, static_cast<char>('A' + c));
    const std::string n = std::to_string(c + 1);
    EXPECT_EQ(ImportLayouts::kInvoicesHeadersEs[c], columns[c].header);
    EXPECT_EQ(xpath(strings, "count(//*[local-name()='t'][.='" + std::string(columns[c].header) + "'])"), "1");
    // Each column needs its own entry: the two date columns are both 14 wide, yet each is looked
    // up by its own number.
    const std::string width = xpath(sheet, "string(//*[local-name()='col'][@min='" + n + "']/@width)");
    // An empty text would make std::stod throw.
    ASSERT_FALSE(width.empty());
    // The cast drops the padding, so a stored width a little over 16 compares as 16.
    EXPECT_EQ(static_cast<int>(std::stod(width)), columns[c].width);
    // The examples fill rows 2 to 4, so row 5 is the first empty one.
    EXPECT_EQ(xpath(sheet, "count(//*[local-name()='c'][@r='" + letter + "5'])"), columns[c].formatted ? "1" : "0");
  }
  EXPECT_EQ(xpath(styles, "count(//*[local-name()='numFmt'][@formatCode='0.00'])"), "1");
}

}  // namespace
}  // namespace nubelia::imports
