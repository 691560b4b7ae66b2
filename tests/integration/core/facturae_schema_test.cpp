// Facturae documents against the published 3.2.2 schema (xmllint, no network) and their
// signature checked by the xmlsec1 command.
#include <gtest/gtest.h>

#include "services/formats/facturae_service.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

Invoice sample_invoice(double irpf, bool public_channel, bool individual_buyer) {
  InvoiceFields f;
  f.invoice_number = "000123";
  f.invoice_series = "FAC";
  f.issuer = Issuer{};
  f.issuer->name = "Ana Puig Soler";
  f.issuer->nif = "12345678Z";
  f.issuer->first_surname = "Puig";
  f.issuer->second_surname = "Soler";
  f.issuer->address = "Carrer Gran 5";
  f.issuer->postal_code = "08001";
  f.issuer->town = "Barcelona";
  f.issuer->province = "Barcelona";
  f.recipient = Recipient{};
  f.recipient->name = individual_buyer ? "Luis" : "Diputación de Ejemplo";
  f.recipient->nif = individual_buyer ? "X1234567L" : "P0800000B";
  f.recipient->address = "Rambla 1";
  f.recipient->postal_code = "08002";
  f.recipient->town = "Barcelona";
  f.recipient->province = "Barcelona";
  InvoiceItem a, b;
  a.description = "Asesoría <fiscal> & contable";
  a.quantity = 3;
  a.unit_price = 333.333;
  b.description = "Material";
  b.quantity = 1.5;
  b.unit_price = 20;
  b.vat_rate = 10;
  f.items = {a, b};
  f.irpf_rate = irpf;
  if (public_channel) {
    f.facturae_data = FacturaeData{};
    f.facturae_data->shipping_channel = "public";
    f.facturae_data->oficina_contable = "L01080193";
    f.facturae_data->organo_gestor = "L01080193";
    f.facturae_data->unidad_tramitadora = "L01080193";
  }
  return Invoice(f);
}

ProcessResult validate(const TempDir& dir, const std::string& xml, const std::string& name) {
  auto schemas = schema_dir();
  write_file(dir / name, xml);
  return run_process({"xmllint", "--noout", "--nonet", "--schema", (*schemas / "facturae" / "all.xsd").string(),
                      (dir / name).string()});
}

TEST(FacturaeSchema, DocumentsValidateAgainstThePublishedSchema) {
  NUBELIA_NEEDS(schema_dir(), "the published AEAT and Facturae schemas",
                "put them in ../shared/schemas beside the checkout or name their folder in NUBELIA_SCHEMA_DIR");
  ASSERT_TRUE(which("xmllint")) << "xmllint (libxml2-utils) is needed for the schema check";
  TempDir dir;
  struct Case {
    const char* name;
    double irpf;
    bool pub;
    bool individual;
  } cases[] = {
      {"plain.xml", 0, false, false},
      {"withholding.xml", 15, true, false},
      {"individual.xml", 7, false, true},
  };
  for (const auto& c : cases) {
    auto r =
        validate(dir, FacturaeXmlService().generate_facturae_xml(sample_invoice(c.irpf, c.pub, c.individual)), c.name);
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
  }
}

TEST(FacturaeSchema, SignedDocumentVerifiesWithXmlsecAndStillValidates) {
  ASSERT_TRUE(which("openssl")) << "the openssl command is needed to make the test certificates";
  ASSERT_TRUE(which("xmlsec1")) << "the xmlsec1 command is needed by this test and is missing";
  TempDir dir;
  TestPki pki(dir.path());
  CertSpec spec;
  spec.subject = {{"serialNumber", "IDCES-12345678Z"}, {"CN", "PUIG SOLER ANA - 12345678Z"}};
  spec.key_type = "rsa";
  auto p12 = pki.make_p12(pki.issue("ana", spec), "ana.p12", "pw");

  const std::string xml = FacturaeXmlService().generate_facturae_xml(sample_invoice(15, true, false));
  SignedXml signed_xml = FacturaeXmlService::sign_facturae_xml(xml, p12.string(), "pw");
  ASSERT_TRUE(signed_xml.is_signed) << signed_xml.error;

  auto verify = [&](const std::string& text) {
    write_file(dir / "signed.xml", text);
    return run_process({"xmlsec1", "--verify", "--trusted-pem", pki.ca_cert_path().string(), "--id-attr:Id",
                        std::string(kNsXades) + ":SignedProperties", (dir / "signed.xml").string()});
  };
  auto ok = verify(signed_xml.xml);
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;

  if (schema_dir()) {
    auto r = validate(dir, signed_xml.xml, "signed_valid.xml");
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  std::string changed = signed_xml.xml;
  const auto pos = changed.find("<InvoiceTotal>1");
  ASSERT_NE(pos, std::string::npos);
  changed[pos + 14] = '2';
  EXPECT_NE(verify(changed).exit_code, 0) << "a changed total still verifies";

  EXPECT_FALSE(FacturaeXmlService::sign_facturae_xml(xml, p12.string(), "wrong").is_signed);
}

}  // namespace
