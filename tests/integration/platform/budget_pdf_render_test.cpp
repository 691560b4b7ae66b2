// The quote PDF rendered by the real web view offscreen: its text as pdftotext reads it,
// and its PAdES signature as pdfsig reads it.
#include <gtest/gtest.h>

#include "integration/platform/pdf_checks.h"
#include "services/budgets/budget_service.h"
#include "services/signing/certificate_service.h"
#include "services/signing/signature_service.h"
#include "services/storage/storage_service.h"
#include "support/app_data_support.h"
#include "support/sample_pdfs.h"
#include "support/test_certificates.h"

using namespace nubelia;
using namespace nubelia::test;

TEST_F(DocumentRendererSuite, BudgetPdfCarriesItsTextAndOneValidSignature) {
  ASSERT_TRUE(which("openssl")) << "the openssl command is needed to make PKCS#12 files";
  ScopedAppDataDir app;
  TestPki pki(app.folder() / "pki");
  CertSpec user;
  user.subject = {{"CN", "USUARIA FIRMANTE"}};
  user.key_type = "rsa";
  // The fixture keeps a reference to p12 through the lambda below, so p12 has to be declared
  // before the signature service and outlive it.
  const auto p12 = pki.make_p12(pki.issue("user", user), "user.p12", "clave");
  CertificateService certs;
  SignatureService signature(&certs, [&] { return std::make_pair(p12.string(), std::string("clave")); });
  StorageService store((app.folder() / "invoices.db").string());
  BudgetService budgets(store.budgets(), app.folders().data("budgets"), document_renderer(), &signature);

  // The amounts are chosen so every printed figure can be worked out by hand: 3 × 10.00 plus 21 %
  // is 36.30, 100.00 plus 10.5 % is 110.50, the base is 130.00, 7.5 % of it is 9.75, and 130.00 +
  // 16.80 − 9.75 gives 137.05. The fractional rates also check that 10.5 and 7.5 are not printed
  // rounded.
  Budget b;
  b.budget_number = "0000007";
  b.series = "PRES/2026";
  b.issue_date = DateTime(LocalDateTime{date::local_days{date::year{2026} / 3 / 9}});
  b.customer_name = "Cliente Uno";
  b.customer_nif = "12345678Z";
  b.items = {{"Tornillos", 3, 10.0, 21.0}, {"Libro tecnico", 1, 100.0, 10.5}};
  b.irpf_rate = 7.5;
  const BudgetCreated created = budgets.create_budget(b);
  // Stops the test here on failure, because the calls below read the created budget's value and
  // id.
  ASSERT_TRUE(created) << created.message();
  const BudgetFile pdf = budgets.generate_pdf(
      created.value(), "es", {{"name", "Taller Ruiz S.L."}, {"nif", "B12345674"}, {"address", "Valencia"}});
  ASSERT_TRUE(pdf) << pdf.message();
  // The slash in the series becomes an underscore in the file name, while the printed number
  // checked below keeps it as PRES/2026-0000007.
  EXPECT_EQ(std::filesystem::path(pdf.value()).filename(), "presupuesto_PRES_2026-0000007.pdf");

  const PdfFacts text = facts(pdf.value());
  EXPECT_EQ(text.pages, 1);
  for (const char* piece : {"NO ES FACTURA", "PRESUPUESTO", "PRES/2026-0000007", "Taller Ruiz S.L.", "Cliente Uno",
                            "Tornillos", "36.30 €", "10.5 %", "110.50 €", "IRPF (7.5 %):", "-9.75 €", "137.05 €"}) {
    EXPECT_NE(text.text.find(piece), std::string::npos) << piece << " not in:\n" << text.text;
  }

  const BudgetFile signed_pdf = budgets.sign_budget_pdf(*created->id);
  ASSERT_TRUE(signed_pdf) << signed_pdf.message();
  EXPECT_EQ(std::filesystem::path(signed_pdf.value()).filename(), "presupuesto_PRES_2026-0000007_signed.pdf");
  const auto blocks = pdfsig_blocks(signed_pdf.value());
  // Exactly one block means one signature, and the check must stop the test because blocks[0] is
  // read next.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_NE(blocks[0].find("Signature is Valid."), std::string::npos) << blocks[0];
  EXPECT_NE(blocks[0].find("USUARIA FIRMANTE"), std::string::npos) << blocks[0];
  // Reads the budget back from the store, so the signed path must have been saved with it and not
  // just returned.
  EXPECT_EQ(store.budgets().get_budget(*created->id)->budget.signed_pdf_path, signed_pdf.value());
}
