#pragma once
// Outside checks of an invoice issued in local-compliance mode, shared by the tests that
// issue through the invoice service and through the page: the AEAT schemas (xmllint), the
// signed local record (xmlsec1), the signed PDF (pdfsig) and the fingerprint recomputed
// from the record's own XML fields.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>

#include "config/secure_config.h"
#include "integration/platform/pdf_checks.h"
#include "services/formats/xades_signer.h"
#include "services/storage/storage_service.h"
#include "services/verifactu/hash_service.h"
#include "support/record_fingerprint.h"
#include "support/stored_invoice_form.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

namespace nubelia::test {

// Local-compliance mode with a signing certificate of a throw-away CA (made in `folder`,
// set in the process's settings store), and the checks of what an issue leaves behind.
class LocalComplianceChecks {
 public:
  explicit LocalComplianceChecks(const std::filesystem::path& folder) : folder_(folder) {}

  // False (and the caller skips) when the AEAT schemas are not at hand.
  bool schemas_available() const { return schemas_ && std::filesystem::exists(*schemas_ / "aeat" / "all.xsd"); }

  void use_local_compliance_certificate() {
    ASSERT_TRUE(which("openssl")) << "the openssl command is needed to make the test certificate";
    pki_ = std::make_unique<TestPki>(folder_);
    CertSpec spec;
    spec.key_type = "rsa";
    spec.subject = {{"CN", "TALLER RUIZ"}};
    const std::filesystem::path p12 = pki_->make_p12(pki_->issue("holder", spec), "holder.p12", "secreto");
    settings_ = std::make_shared<SecureConfig>();
    settings_->set("verifactu_mode", "local_compliance");
    settings_->set("certificate_path", p12.string());
    settings_->set("certificate_password", "secreto");
  }
  // The data folder's settings store as use_local_compliance_certificate left it (a bridge
  // object built afterwards reads the same file).
  std::shared_ptr<SecureConfig> settings() const { return settings_; }

  // xmllint's complaints about the document against AEAT's schemas; "" when it is valid.
  std::string schema_errors(const std::string& xml) const {
    const std::filesystem::path file = folder_ / "check.xml";
    write_file(file, xml);
    ProcessResult r = run_process({tool("xmllint", "libxml2-utils"), "--noout", "--nonet", "--schema",
                                   (*schemas_ / "aeat" / "all.xsd").string(), file.string()});
    return r.exit_code == 0 ? std::string() : r.err + r.out;
  }

  // One issued invoice: its stored submission text and its signed local record follow
  // AEAT's schemas, the record's signature and the PDF's signature verify, and both
  // documents state the stored fingerprint, which follows from their own fields.
  void check_issued(StorageService& store, std::int64_t invoice_id, const std::string& xml_path,
                    const std::string& pdf_path, const std::string& hash_value) const {
    SCOPED_TRACE(xml_path);
    const auto row = stored_form(store.invoices().get_invoice_with_status(invoice_id));
    ASSERT_TRUE(row) << "no stored row " << invoice_id;
    auto db = store.database().connect();
    const std::string soap =
        db.execAndGet("SELECT xml_content FROM invoices WHERE id = " + std::to_string(invoice_id)).getString();
    EXPECT_EQ(schema_errors(soap), "");
    const std::string local_record = read_file(xml_path);
    EXPECT_EQ(schema_errors(local_record), "");

    ProcessResult x =
        run_process({tool("xmlsec1", "xmlsec1"), "--verify", "--trusted-pem", pki_->ca_cert_path().string(),
                     "--id-attr:Id", std::string(kNsXades) + ":SignedProperties", xml_path});
    EXPECT_EQ(x.exit_code, 0) << x.err;

    ProcessResult sig = run_process({tool("pdfsig", "poppler-utils"), pdf_path});
    EXPECT_NE(sig.out.find("Signature is Valid."), std::string::npos) << sig.out << sig.err;
    EXPECT_FALSE(std::filesystem::exists(pdf_path + ".pades_tmp"));

    const std::string expected = hash_value + "|" + hash_value;
    EXPECT_EQ(fingerprint_from_xml(local_record), expected);
    EXPECT_EQ(fingerprint_from_xml(soap), expected);
    EXPECT_EQ((*row)["hash_value"], hash_value);
  }

 private:
  std::filesystem::path folder_;
  std::optional<std::filesystem::path> schemas_ = schema_dir();
  std::shared_ptr<SecureConfig> settings_;
  std::unique_ptr<TestPki> pki_;
};

}  // namespace nubelia::test
