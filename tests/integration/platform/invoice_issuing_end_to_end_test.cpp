// Invoices issued end to end in local-compliance mode with a real certificate and the
// real web-view renderer, checked by outside tools: the AEAT schemas (xmllint), the
// signed local record (xmlsec1), the signed PDF (pdfsig), the printed QR code (zbarimg),
// and the fingerprint recomputed from the record's own XML fields.
#include <gtest/gtest.h>

#include "integration/platform/issued_invoice_checks.h"
#include "services/invoicing/invoice_issuing.h"
#include "services/invoicing/issuing_fixture.h"
#include "support/stored_invoice_form.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

class IssuingEndToEnd : public WebRendererSuite {
 protected:
  void SetUp() override {
    NUBELIA_NEEDS(checks_.schemas_available(), "the published AEAT and Facturae schemas",
                  "put them in ../shared/schemas beside the checkout or name their folder in NUBELIA_SCHEMA_DIR");
    checks_.use_local_compliance_certificate();
    service_ = issuing_with_delivery(InvoiceStores::of(store_), app_.folder() / "out", checks_.settings(),
                                     std::shared_ptr<PdfRenderer>(renderer_, [](PdfRenderer*) {}));
  }

  ScopedAppDataDir app_;
  LocalComplianceChecks checks_{app_.folder()};
  std::shared_ptr<StorageService> store_ = std::make_shared<StorageService>((app_.folder() / "invoices.db").string());
  std::shared_ptr<InvoiceIssuing> service_;
};

}  // namespace

TEST_F(IssuingEndToEnd, LocalComplianceInvoicePassesEveryOutsideCheck) {
  Invoice first = issuing_invoice("B12345674", "000001");
  Invoice second = issuing_invoice("B12345674", "000002");
  IssueResult a = service_->create_invoice(first, issuing_system());
  IssueResult b = service_->create_invoice(second, issuing_system());
  ASSERT_TRUE(a.ok()) << a.message();
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(stored_form(store_->invoices().get_invoice_by_id(b->invoice_id)).value()["aeat_status"], "Local");

  for (const IssueResult* r : {&a, &b}) {
    checks_.check_issued(*store_, (*r)->invoice_id, (*r)->xml_path, (*r)->pdf_path, (*r)->hash_value);
  }
  EXPECT_EQ(element(read_file(b->xml_path), "Huella", read_file(b->xml_path).find("RegistroAnterior>")), a->hash_value);

  // The QR code printed on the PDF leads to AEAT's check of this invoice.
  const std::string url = decoded_qr(b->pdf_path);
  EXPECT_EQ(url, QrService(false, setting_reader(checks_.settings(), "verifactu_mode")).generate_qr_url(second));
  EXPECT_NE(url.find("ValidarQRNoVerifactu?nif=B12345674&numserie=F1-2025-000002&fecha=07-03-2025&importe="),
            std::string::npos)
      << url;
}
