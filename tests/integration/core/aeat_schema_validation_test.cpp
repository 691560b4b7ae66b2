// Every document that goes to AEAT validates against AEAT's published schemas (xmllint,
// no network); the signed local records are checked by xmlsec1 and by our own verifier.
#include <gtest/gtest.h>

#include "services/formats/aeat_record_samples.h"
#include "services/formats/xml_service.h"
#include "support/record_fingerprint.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// Generates invoice XML from sample records and expects xmllint to accept it against the AEAT
// schema. The fixture first checks that the schemas and the tool are present; each test then
// builds a record, has XmlService turn it into text and passes that to schema_errors, where an
// empty string means valid. A derived fixture adds a throw-away certificate, so that signed output
// can go through the same schema check and through two signature verifiers. Some tests damage a
// good document on purpose, to show that the checks can fail.
struct AeatSchemaValidation : ::testing::Test {
  std::optional<fs::path> schemas = schema_dir();
  TempDir work;

  void SetUp() override {
    // The optional is tested before it is dereferenced. schema_errors dereferences it without a
    // test of its own, so it relies on this check having passed.
    NUBELIA_NEEDS(schemas && fs::exists(*schemas / "aeat" / "all.xsd"), "the published AEAT and Facturae schemas",
                  "put them in ../shared/schemas beside the checkout or name their folder in NUBELIA_SCHEMA_DIR");
    if (!which("xmllint")) FAIL() << "the xmllint command is needed to validate against the schemas";
  }

  // xmllint's output when the document is invalid; empty when it validates.
  std::string schema_errors(const std::string& xml) {
    // Each call overwrites the same file, so only the last document checked stays on disk.
    fs::path file = work / "doc.xml";
    write_file(file, xml);
    // --noout keeps the document itself out of the output, and --nonet forbids fetching, so
    // whatever the schema imports has to resolve locally.
    ProcessResult r = run_process(
        {"xmllint", "--noout", "--nonet", "--schema", (*schemas / "aeat" / "all.xsd").string(), file.string()});
    return r.exit_code == 0 ? std::string() : r.err + r.out;
  }
};

// Gives the chained variant of a record: the filler has 64 characters, the length of a SHA-256
// digest in hex. Calling sample_record with the fields alone gives the unchained one.
VerifactuRecord linked(InvoiceFields f) {
  return sample_record(std::move(f), std::string(64, 'B'), "2026-000041", "04-03-2026");
}

TEST_F(AeatSchemaValidation, RegistrationRequestsOfEveryKind) {
  struct Case {
    const char* name;
    VerifactuRecord record;
  };
  InvoiceFields groups = sample_fields();
  // Two lines at 21 are kept apart by one at 10: 3 x 100 and 2 x 12.5 make a base of 325 at 21,
  // beside 50 at 10. The last line is also at 21 but carries "03", so the rate alone does not tell
  // the lines apart.
  groups.items = {line(3, 100, 21), line(1, 50, 10), line(2, 12.5, 21), line(1, 80, 21, "03")};
  InvoiceFields rectifying = sample_fields();
  rectifying.invoice_type = "R1";
  // The negative quantity makes the amounts negative: a base of -100 and, at 21 percent, a total
  // of -121.
  rectifying.items = {line(-1, 100, 21)};
  InvoiceFields third = sample_fields();
  third.emitter_source = "tercero";
  third.tercero_name = "Gestoría Pérez";
  third.tercero_nif = "B11111111";
  InvoiceFields by_recipient = sample_fields();
  // Unlike the third-party case, no extra name or tax number is set here.
  by_recipient.emitter_source = "destinatario";
  InvoiceFields simplified = sample_fields();
  simplified.invoice_type = "F2";
  InvoiceFields no_nif = sample_fields();
  no_nif.recipient->nif = "";
  std::vector<Case> cases = {
      {"several tax groups, chained", linked(groups)},   {"rectifying by differences", sample_record(rectifying)},
      {"issued by a third party", sample_record(third)}, {"issued by the recipient", linked(by_recipient)},
      {"simplified", sample_record(simplified)},         {"recipient without tax number", sample_record(no_nif)},
  };
  XmlService xml;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schema_errors(xml.generate_invoice_xml(c.record).xml), "");
    // The same record is checked in a second form. The signed tests below pass false for the local
    // record and true for the request.
    EXPECT_EQ(schema_errors(xml.generate_invoice_xml(c.record, false).xml), "");
  }
}

TEST_F(AeatSchemaValidation, BatchAndCancellation) {
  XmlService xml;
  InvoiceFields second = sample_fields();
  second.invoice_number = "000043";
  // One batch mixes an unchained record with two chained ones, so both variants must validate side
  // by side in a single document.
  std::string batch = xml.generate_batch_invoice_xml({sample_record(), linked(second), linked(sample_fields())});
  EXPECT_EQ(schema_errors(batch), "");
  EXPECT_EQ(schema_errors(xml.generate_cancellation_xml(sample_record())), "");
  EXPECT_EQ(schema_errors(xml.generate_cancellation_xml(linked(sample_fields()))), "");
}

// AEAT wants Macrodato "S" from an ImporteTotal of 100,000,000 either way and refuses it
// below; the flag sits after the simplified-invoice flags and before the third-party one.
TEST_F(AeatSchemaValidation, MacrodatoFromOneHundredMillionEitherWay) {
  struct Case {
    const char* name;
    // The only line of the invoice, so it alone decides the total. With 21 percent VAT one cent
    // matters: 82644628.10 + 17355371.90 gives 100000000.00, while 82644628.09 + 17355371.90 gives
    // 99999999.99.
    InvoiceItem item;
    const char* type;
    bool third_party;
    // Compared as text, so the two decimals and the minus sign have to match exactly.
    const char* total;
    bool macrodato;
  } cases[] = {
      {"just under", line(1, 99999999.99, 0), "F1", false, "99999999.99", false},
      {"exactly", line(1, 100000000.00, 0), "F1", false, "100000000.00", true},
      {"reached with the VAT", line(1, 82644628.10, 21), "F1", false, "100000000.00", true},
      {"just under with the VAT", line(1, 82644628.09, 21), "F1", false, "99999999.99", false},
      {"issued by a third party", line(1, 250000000.00, 0), "F1", true, "250000000.00", true},
      {"rectifying, negative", line(-1, 100000000.00, 0), "R1", false, "-100000000.00", true},
      {"rectifying, just under", line(-1, 99999999.99, 0), "R1", false, "-99999999.99", false},
      {"simplified", line(1, 100000000.00, 0), "F2", false, "100000000.00", true},
  };
  XmlService xml;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InvoiceFields f = sample_fields();
    f.items = {c.item};
    f.invoice_type = c.type;
    if (c.third_party) {
      f.emitter_source = "tercero";
      f.tercero_name = "Gestoría Pérez";
      f.tercero_nif = "B11111111";
    }
    const VerifactuRecord record = linked(std::move(f));
    // Both forms are built unsigned from one record, and both must carry the same total and the
    // same flag.
    const std::string documents[] = {xml.generate_invoice_xml(record).xml,
                                     xml.generate_invoice_xml(record, false, false, std::nullopt, true).xml};
    for (const std::string& doc : documents) {
      EXPECT_EQ(schema_errors(doc), "");
      EXPECT_EQ(element(doc, "ImporteTotal"), c.total);
      // element() returns this marker when the tag is absent. Below the limit the element must be
      // left out altogether; an "N" would fail.
      EXPECT_EQ(element(doc, "Macrodato"), c.macrodato ? "S" : "<missing Macrodato>");
    }
  }
}

TEST_F(AeatSchemaValidation, ValidationIsRealNotVacuous) {
  std::string doc = XmlService().generate_invoice_xml(sample_record()).xml;
  std::string broken = doc;
  // Removes the whole element, measured by its full text including the value 01. If the tag were
  // not found, erase would throw on npos, so a renamed tag cannot go unnoticed.
  broken.erase(broken.find("<sum1:TipoHuella>"), std::string("<sum1:TipoHuella>01</sum1:TipoHuella>").size());
  EXPECT_NE(schema_errors(broken), "");
  std::string misplaced = doc;  // the issuance flag before the invoice type is refused
  // A replace of length zero is an insertion in front of the tag.
  misplaced.replace(misplaced.find("<sum1:TipoFactura>"), 0,
                    "<sum1:EmitidaPorTerceroODestinatario>D</sum1:EmitidaPorTerceroODestinatario>");
  EXPECT_NE(schema_errors(misplaced), "");
}

// Adds a test CA and an RSA certificate in a password-protected PKCS#12 file, which the tests hand
// to XmlService as signing credentials.
struct SignedRecords : AeatSchemaValidation {
  fs::path p12;
  std::string password = "secreto";
  std::unique_ptr<TestPki> pki;

  void SetUp() override {
    AeatSchemaValidation::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the certificate work starts.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!which("openssl")) FAIL() << "the openssl command is needed to make the test certificate";
    pki = std::make_unique<TestPki>(work.path());
    CertSpec spec;
    spec.key_type = "rsa";
    p12 = pki->make_p12(pki->issue("holder", spec), "holder.p12", password);
  }

  int xmlsec_verify(const std::string& xml) {
    // Throws instead of returning a code: a non-zero result would satisfy the test that expects a
    // changed document to be rejected, even with the tool absent.
    if (!which("xmlsec1")) throw std::runtime_error("the xmlsec1 command is needed by this test and is missing");
    write_file(work / "signed.xml", xml);
    // The test CA is the trust anchor. --id-attr declares Id on the XAdES SignedProperties as an
    // ID attribute; without it xmlsec1 could not resolve the signature's reference to that
    // element.
    ProcessResult r = run_process({"xmlsec1", "--verify", "--trusted-pem", pki->ca_cert_path().string(), "--id-attr:Id",
                                   std::string(kNsXades) + ":SignedProperties", (work / "signed.xml").string()});
    return r.exit_code;
  }
};

TEST_F(SignedRecords, SignedLocalRecordVerifiesAndValidates) {
  VerifactuRecord record = linked(sample_fields());
  SignedXml signed_xml =
      XmlService().generate_invoice_xml(record, false, true, SignCredentials{p12.string(), password}, true);
  ASSERT_TRUE(signed_xml.is_signed) << signed_xml.error;
  EXPECT_TRUE(signed_xml.error.empty());
  EXPECT_EQ(xmlsec_verify(signed_xml.xml), 0);
  EXPECT_TRUE(verify_xades_signatures(signed_xml.xml).valid);
  EXPECT_EQ(schema_errors(signed_xml.xml), "");

  std::string changed = signed_xml.xml;
  // The 25 characters are the 19 of the opening tag plus the 6 of "242.00". One digit changes and
  // the XML stays well formed, so what must fail is the signature check, not the parsing.
  changed.replace(changed.find("<sum1:ImporteTotal>242.00"), 25, "<sum1:ImporteTotal>142.00");
  EXPECT_NE(xmlsec_verify(changed), 0);
  EXPECT_FALSE(verify_xades_signatures(changed).valid);
}

TEST_F(SignedRecords, SignedRequestCarriesTheSignatureInsideTheRecord) {
  SignedXml signed_xml =
      XmlService().generate_invoice_xml(sample_record(), true, true, SignCredentials{p12.string(), password});
  ASSERT_TRUE(signed_xml.is_signed) << signed_xml.error;
  // The closing tags must be adjacent, which makes the signature the last child of the record.
  EXPECT_NE(signed_xml.xml.find("</ds:Signature></sum1:RegistroAlta>"), std::string::npos);
  EXPECT_TRUE(verify_xades_signatures(signed_xml.xml).valid);
  EXPECT_EQ(schema_errors(signed_xml.xml), "");
}

TEST_F(SignedRecords, FailedSigningIsReportedNotHidden) {
  SignedXml result =
      XmlService().generate_invoice_xml(sample_record(), false, true, SignCredentials{p12.string(), "wrong"}, true);
  EXPECT_FALSE(result.is_signed);
  EXPECT_NE(result.error.find("XAdES signing failed"), std::string::npos) << result.error;
  // After a failed signing the caller still gets the unsigned local document. The comparison needs
  // the generator to give identical text for the same record on each call.
  EXPECT_EQ(result.xml, XmlService().generate_invoice_xml(sample_record(), false, false, std::nullopt, true).xml);
}

}  // namespace
