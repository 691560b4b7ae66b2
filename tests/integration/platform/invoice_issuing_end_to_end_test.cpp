// Invoices issued end to end in local-compliance mode with a real certificate and the
// real web-view renderer, checked by outside tools: the AEAT schemas (xmllint), the
// signed local record (xmlsec1), the signed PDF (pdfsig), the printed QR code (zbarimg),
// and the fingerprint recomputed from the record's own XML fields.
#include <gtest/gtest.h>

#include <regex>

#include "integration/platform/pdf_checks.h"
#include "services/invoice_service.h"
#include "services/issuing_fixture.h"
#include "services/xades_signer.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// The text of the first element `name` (any prefix) after `from` in the document.
std::string element(const std::string& xml, const std::string& name, size_t from = 0) {
  std::smatch m;
  const std::string rest = xml.substr(from);
  if (!std::regex_search(rest, m, std::regex("<(\\w+:)?" + name + ">([^<]*)</"))) return "<missing " + name + ">";
  return m[2];
}

// The fingerprint text rebuilt from a registration record's own fields.
std::string fingerprint_from_xml(const std::string& xml) {
  const size_t chain = xml.find("Encadenamiento>");
  const size_t previous = xml.find("RegistroAnterior>");
  const size_t own_hash = xml.find("TipoHuella>");
  std::array<std::string, 8> values = {
      element(xml, "IDEmisorFactura"),
      element(xml, "NumSerieFactura"),
      element(xml, "FechaExpedicionFactura"),
      element(xml, "TipoFactura"),
      element(xml, "CuotaTotal"),
      element(xml, "ImporteTotal"),
      previous == std::string::npos ? std::string() : element(xml, "Huella", chain),
      element(xml, "FechaHoraHusoGenRegistro"),
  };
  EXPECT_NE(own_hash, std::string::npos);
  return HashService::digest_text(HashService::join_pairs(INVOICE_HASH_FIELDS, values)) + "|" +
         element(xml, "Huella", own_hash);
}

class IssuingEndToEnd : public WebRendererSuite {
 protected:
  void SetUp() override {
    if (!schemas_ || !fs::exists(*schemas_ / "aeat" / "all.xsd")) {
      GTEST_SKIP() << "AEAT schemas not found (../shared/schemas or NUBELIA_SCHEMA_DIR): end-to-end checks not run";
    }
    ASSERT_TRUE(which("openssl")) << "the openssl command is needed to make the test certificate";
    pki_ = std::make_unique<TestPki>(app_.folder());
    CertSpec spec;
    spec.key_type = "rsa";
    spec.subject = {{"CN", "TALLER RUIZ"}};
    const fs::path p12 = pki_->make_p12(pki_->issue("holder", spec), "holder.p12", "secreto");
    get_secure_config()->set("verifactu_mode", "local_compliance");
    get_secure_config()->set("certificate_path", p12.string());
    get_secure_config()->set("certificate_password", "secreto");
    service_ = std::make_unique<InvoiceService>(store_, (app_.folder() / "out").string());
  }

  std::string schema_errors(const std::string& xml) {
    const fs::path file = app_.folder() / "check.xml";
    write_file(file, xml);
    ProcessResult r = run_process({tool("xmllint", "libxml2-utils"), "--noout", "--nonet", "--schema",
                                   (*schemas_ / "aeat" / "all.xsd").string(), file.string()});
    return r.exit_code == 0 ? std::string() : r.err + r.out;
  }

  ScopedAppDataDir app_;
  RendererScope renderer_scope_{std::shared_ptr<PdfRenderer>(renderer_, [](PdfRenderer*) {})};
  std::optional<fs::path> schemas_ = schema_dir();
  std::unique_ptr<TestPki> pki_;
  std::shared_ptr<StorageService> store_ = std::make_shared<StorageService>((app_.folder() / "invoices.db").string());
  std::unique_ptr<InvoiceService> service_;
};

}  // namespace

TEST_F(IssuingEndToEnd, LocalComplianceInvoicePassesEveryOutsideCheck) {
  Invoice first = issuing_invoice("B12345674", "000001");
  Invoice second = issuing_invoice("B12345674", "000002");
  IssueResult a = service_->create_invoice(first, issuing_system());
  IssueResult b = service_->create_invoice(second, issuing_system());
  ASSERT_TRUE(a.success) << a.message;
  ASSERT_TRUE(b.success) << b.message;
  EXPECT_EQ(store_->get_invoice_by_id(b.invoice_id).value()["aeat_status"], "Local");

  for (const IssueResult* r : {&a, &b}) {
    SCOPED_TRACE(r->xml_path);
    // The stored submission text and the signed local record follow AEAT's schemas.
    const auto row = store_->get_invoice_with_status(r->invoice_id).value();
    SQLite::Database db = store_->get_connection();
    const std::string soap =
        db.execAndGet("SELECT xml_content FROM invoices WHERE id = " + std::to_string(r->invoice_id)).getString();
    EXPECT_EQ(schema_errors(soap), "");
    const std::string local_record = read_file(r->xml_path);
    EXPECT_EQ(schema_errors(local_record), "");

    ProcessResult x = run_process({tool("xmlsec1", "xmlsec1"), "--verify", "--trusted-pem",
                                   pki_->ca_cert_path().string(), "--id-attr:Id",
                                   std::string(NS_XADES) + ":SignedProperties", r->xml_path});
    EXPECT_EQ(x.exit_code, 0) << x.err;

    ProcessResult sig = run_process({tool("pdfsig", "poppler-utils"), *r->pdf_path});
    EXPECT_NE(sig.out.find("Signature is Valid."), std::string::npos) << sig.out << sig.err;
    EXPECT_FALSE(fs::exists(*r->pdf_path + ".pades_tmp"));

    // The fingerprint follows from the record's own fields, in both documents.
    const std::string expected = r->hash_value + "|" + r->hash_value;
    EXPECT_EQ(fingerprint_from_xml(local_record), expected);
    EXPECT_EQ(fingerprint_from_xml(soap), expected);
    EXPECT_EQ(row["hash_value"], r->hash_value);
  }
  EXPECT_EQ(element(read_file(b.xml_path), "Huella", read_file(b.xml_path).find("RegistroAnterior>")), a.hash_value);

  // The QR code printed on the PDF leads to AEAT's check of this invoice.
  const std::string url = decoded_qr(*b.pdf_path);
  EXPECT_EQ(url, QRService().generate_qr_url(second));
  EXPECT_NE(url.find("ValidarQRNoVerifactu?nif=B12345674&numserie=F1-2025-000002&fecha=07-03-2025&importe="),
            std::string::npos)
      << url;
}
