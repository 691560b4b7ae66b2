// The report documents rendered by the real web-view renderer: page orientation and the
// printed figures of a quarter of invoices and received invoices, read back as text.
#include <gtest/gtest.h>

#include "integration/platform/pdf_checks.h"
#include "integration/platform/qt_test_app.h"
#include "platform/web_pdf_renderer.h"
#include "services/documents/pdf_renderer.h"
#include "services/documents/report_document_fixtures.h"
#include "services/documents/report_pdf_service.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// Renders the quarterly report and the two yearly registers from fixture data, then checks the
// PDFs with outside programs. Each test has service_ write into dir_, reads page size and text
// back with facts(), and looks for the expected lines in the flattened text. The service gets the
// suite's one renderer through a pointer that does not own it, so a new service for each test does
// not start a new web view.
class ReportDocumentsRender : public DocumentRendererSuite {
 protected:
  TempDir dir_;
  ReportPdfService service_{document_renderer()};
};

}  // namespace

TEST_F(ReportDocumentsRender, QuarterlyReportIsPortraitWithTheQuarterFigures) {
  const auto pdf = dir_ / "quarterly.pdf";
  service_.generate_quarterly_pdf(quarterly_report_data(), pdf.string());
  const auto f = facts(pdf);
  EXPECT_GE(f.pages, 1);
  // A4 upright: 210 mm / 25.4 * 72 = 595.28 points wide and 297 mm gives 841.89 high. One point of
  // slack covers rounding.
  EXPECT_NEAR(f.width, 595.28, 1.0);
  EXPECT_NEAR(f.height, 841.89, 1.0);
  const std::string text = flat(f.text);
  // The figures hang together: 1.400,00 + 272,00 - 165,00 = 1.507,00, and the VAT is 252,00 at 21%
  // plus 20,00 at 10%. The name with <Uno> and & shows that markup characters in the data are
  // printed as text.
  for (const char* expected :
       {"Informe Trimestral de Facturación", "Taller Ñandú & Hijos — NIF: B12345678",
        "Calle Mayor 1, 28013 Madrid, Madrid", "Trimestre 1 — 2025 (01/01/2025 – 31/03/2025)",
        "Total facturas emitidas: 3", "A-0001 15/01/2025 Cliente <Uno> & Cía (A11111111) 100,00 21% 21,00 15,00 106,00",
        "300,00 10% / 21% 41,00 0,00 341,00", "TOTALES 1.400,00 272,00 165,00 1.507,00", "21% 1.200,00 € 252,00 €",
        "10% 200,00 € 20,00 €", "TOTAL 1.400,00 € 272,00 €", "Total retenciones IRPF: 165,00 €", "2 de 3 (66,7%)",
        "Cliente <Uno> & Cía (A11111111) 2 1.100,00 € 231,00 €", "Ingresos acumulados T1 (2025): 1.400,00 €",
        "Generado por Nubelia v"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  // This phrase must stay out of a quarter whose printed share is 2 of 3, or 66,7%.
  EXPECT_EQ(text.find("Más del 70%"), std::string::npos);
}

TEST_F(ReportDocumentsRender, RegistersAreLandscapeWithQuarterAndAnnualTotals) {
  const auto issued = dir_ / "issued.pdf";
  const auto received = dir_ / "received.pdf";
  service_.generate_register_pdf(issued_register_data(), issued.string());
  service_.generate_received_register_pdf(received_register_data(), received.string());

  // An invoice with two VAT rates takes one row per rate, as A-0002 does. The annual totals add
  // the quarters: 1.400,00 - 100,00 = 1.300,00 and 272,00 - 21,00 = 251,00 for issued invoices.
  // For received ones, 121,00 + 212,00 = 333,00.
  struct Case {
    fs::path pdf;
    std::vector<const char*> expected;
  } cases[] = {
      {issued,
       {"Libro Registro de Facturas Emitidas — 2025", "Art. 63 del Reglamento del IVA (Real Decreto 1624/1992)",
        "A-0001 15/01/2025 A11111111 Cliente <Uno> & Cía 100,00 21% 21,00 F1 Correcto",
        "A-0002 10/02/2025 B22222222 Beta Servicios SL 200,00 10% 20,00 F1 pending",
        "A-0002 10/02/2025 B22222222 Beta Servicios SL 100,00 21% 21,00 F1 pending",
        "Subtotal T1 (3 facturas) 1.400,00 272,00", "Subtotal T2 (1 facturas) -100,00 -21,00",
        "Trimestre 3 — Sin facturas", "Trimestre 4 — Sin facturas", "TOTAL ANUAL 2025 (4 facturas) 1.300,00 251,00"}},
      {received,
       {"Libro Registro de Facturas Recibidas — 2025", "Art. 64 del Reglamento del IVA (Real Decreto 1624/1992)",
        "P-77 20/03/2025 B33333333 Papelería Central 100,00 21% 21,00 0,00 121,00",
        "2025/15 05/01/2025 B44444444 Asesoría Fiscal López y A... 200,00 21% 42,00 30,00 212,00",
        "Subtotal T1 (2 facturas) 300,00 63,00 30,00 333,00", "Trimestre 2 — Sin facturas recibidas",
        "TOTAL ANUAL 2025 (2 facturas) 300,00 63,00 30,00 333,00"}},
  };
  for (const auto& c : cases) {
    const auto f = facts(c.pdf);
    EXPECT_GE(f.pages, 1);
    // A4 on its side, so the width and height of the portrait report change places.
    EXPECT_NEAR(f.width, 841.89, 1.0) << c.pdf;
    EXPECT_NEAR(f.height, 595.28, 1.0) << c.pdf;
    const std::string text = flat(f.text);
    for (const char* expected : c.expected)
      EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}
