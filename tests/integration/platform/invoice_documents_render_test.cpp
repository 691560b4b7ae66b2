// Invoice documents rendered by the real web-view renderer: page size and count, the
// printed text, and the QR code read back from the rendered page.
#include <gtest/gtest.h>

#include <regex>

#include "integration/platform/pdf_checks.h"
#include "integration/platform/qt_test_app.h"
#include "platform/web_pdf_renderer.h"
#include "services/documents/document_service.h"
#include "services/documents/invoice_document_fixtures.h"
#include "services/documents/pdf_renderer.h"
#include "support/app_data_support.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

class InvoiceDocumentsRender : public DocumentRendererSuite {
 protected:
  void SetUp() override {
    write_file(settings_.settings_file(), R"({"verifactu_mode": "production"})");
    const auto settings = std::make_shared<const SecureConfig>("secure_config.json", nullptr);
    qr_ = std::make_shared<QrService>(false, setting_reader(settings, "verifactu_mode"));
    service_ = DocumentService(qr_, document_renderer(), DocumentSettings::of(settings));
  }

  static Invoice full_invoice(std::vector<InvoiceItem> items, const std::string& type = "F1") {
    InvoiceFields f = document_invoice(std::move(items), type);
    f.banking = BankingInfo{"Banco Uno", "ES9121000418450200051332", "CAIXESBBXXX"};
    f.irpf_rate = 15;
    f.description = "Reforma del local";
    return Invoice(f);
  }

  ScopedAppDataDir settings_;
  TempDir dir_;
  std::shared_ptr<QrService> qr_;
  DocumentService service_;
};

}  // namespace

TEST_F(InvoiceDocumentsRender, EachA4LayoutPrintsItsDataAndAReadableQrCode) {
  const Invoice inv =
      full_invoice({{"Consultoría técnica", 2, 250.0, 21.0}, {"Desplazamiento & dietas", 1, 100.0, 10.0}});
  for (const char* layout : {"default", "modern", "elegant"}) {
    const auto pdf = dir_ / (std::string(layout) + ".pdf");
    service_.generate_invoice_pdf(inv, pdf.string(), "es", layout);
    EXPECT_TRUE(fs::exists(dir_ / (std::string(layout) + ".html"))) << layout;
    const auto f = facts(pdf);
    EXPECT_EQ(f.pages, 1) << layout;
    EXPECT_NEAR(f.width, 595.28, 1.0) << layout;
    EXPECT_NEAR(f.height, 841.89, 1.0) << layout;
    for (const char* expected :
         {"Taller Ruiz", "B12345674", "Calle Mayor 1, Madrid", "Cliente Uno", "12345678Z", "Avda. Sol 2, Sevilla",
          "A-7", "05/03/2025", "Consultoría técnica", "Desplazamiento & dietas", "500.00 €", "600.00 €", "105.00 €",
          "-90.00 €", "625.00 €", "VERI*FACTU", "ES9121000418450200051332"})
      EXPECT_NE(f.text.find(expected), std::string::npos) << layout << ": " << expected << "\n" << f.text;
    // The elegant layout has no VAT table: with mixed rates it lists each rate's VAT.
    const char* vat = std::string(layout) == "elegant" ? "IVA 10% (100.00 €) 10.00 €" : "115.00 €";
    EXPECT_NE(f.text.find(vat), std::string::npos) << layout << ": " << vat;
    EXPECT_EQ(decoded_qr(pdf), qr_->generate_qr_url(inv)) << layout;
  }
}

TEST_F(InvoiceDocumentsRender, TicketIsEightyMillimetresWide) {
  InvoiceFields f = document_invoice({{"Café con leche", 2, 1.5, 10.0}, {"Tostada", 1, 2.2, 10.0}}, "F2");
  f.invoice_series = "";
  const Invoice inv(f);
  const auto pdf = dir_ / "T-7.pdf";
  service_.generate_invoice_pdf(inv, pdf.string(), "es", "modern");
  const auto got = facts(pdf);
  EXPECT_EQ(got.pages, 1);
  EXPECT_NEAR(got.width, 226.77, 1.0);
  EXPECT_NEAR(got.height, 841.89, 1.0);
  for (const char* expected : {"TICKET SIMPLIFICADO", "Taller Ruiz", "Nº: 7", "05/03/2025 09:30", "Café con leche",
                               "3.00", "IVA: (10%)", "0.52 €", "5.72 €", "¡Gracias por su compra!", "VERI*FACTU"})
    EXPECT_NE(got.text.find(expected), std::string::npos) << expected << "\n" << got.text;
  EXPECT_EQ(got.text.find("Cliente Uno"), std::string::npos);
  EXPECT_EQ(decoded_qr(pdf), qr_->generate_qr_url(inv));
}

TEST_F(InvoiceDocumentsRender, LongInvoiceSpansPages) {
  std::vector<InvoiceItem> items;
  for (int i = 1; i <= 120; ++i) items.push_back({"Línea de trabajo " + std::to_string(i), 1, 10.0, 21.0});
  const Invoice inv = full_invoice(items);
  for (const char* layout : {"default", "modern", "elegant"}) {
    const auto pdf = dir_ / (std::string("long-") + layout + ".pdf");
    service_.generate_invoice_pdf(inv, pdf.string(), "en", layout);
    const auto f = facts(pdf);
    EXPECT_GE(f.pages, 2) << layout;
    EXPECT_NEAR(f.height, 841.89, 1.0) << layout;
    for (const char* expected : {"Línea de trabajo 1 ", "Línea de trabajo 120", "1200.00 €", "1272.00 €"})
      EXPECT_NE(f.text.find(expected), std::string::npos) << layout << ": " << expected;
  }
}

TEST_F(InvoiceDocumentsRender, MixedRateInvoiceShowsEachRate) {
  const Invoice inv = full_invoice(
      {{"Libro", 1, 100.0, 4.0}, {"Menú", 1, 50.0, 10.0}, {"Servicio", 2, 250.0, 21.0}, {"Prensa", 1, 20.0, 10.5}});
  const auto pdf = dir_ / "mixed.pdf";
  service_.generate_invoice_pdf(inv, pdf.string(), "es", "default");
  const auto f = facts(pdf);
  EXPECT_EQ(f.pages, 1);
  for (const char* expected :
       {"IVA (4 %)", "4.00 €", "IVA (10 %)", "5.00 €", "IVA (10.5 %)", "2.10 €", "IVA (21 %)", "105.00 €", "116.10 €"})
    EXPECT_NE(f.text.find(expected), std::string::npos) << expected << "\n" << f.text;
}
