// Facturae documents against the published 3.2.2 schema (xmllint, no network) and their
// signature checked by the xmlsec1 command.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "services/formats/facturae_service.h"
#include "support/test_certificates.h"
#include "support/test_support.h"
#include "utils/errors.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Builds invoices, has them written as Facturae XML and lets outside commands judge the result:
// xmllint for the schema, xmlsec1 for the signature. One sample invoice feeds every test, with
// switches for withholding, the public channel and an individual buyer. Its lines hold markup
// characters, a fractional quantity and a price with three decimals, so escaping and number
// formatting are exercised too. The limit test changes one sample per case, and the signing test
// alters a signed document to see it rejected. Those two also run without the schema folder,
// leaving out just the xmllint step.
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

// Writes the document under `name` and returns xmllint's result, where exit code 0 means valid.
// The schema folder is dereferenced unchecked, so callers must first make sure schema_dir() has a
// value. A repeated name overwrites the earlier file.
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
  // Between them the cases show each switch both on and off: no withholding, 15 and 7 per cent, a
  // public body's centre codes, and an individual in place of a company.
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

// Each value the schema would refuse is named with its element and limit, and no document
// is made; values at the limits are accepted by the schema itself.
TEST(FacturaeSchema, ValuesOverTheSchemaLimitsAreRefusedByName) {
  struct Case {
    const char* name;
    // Edits a valid sample in place, so the fault found comes from this change alone.
    std::function<void(Invoice&)> change;
    std::string fault;  // "": the document is made and validates
  };
  // Lengths count characters: "Ñ" plus 39 letters is 41 bytes in UTF-8 but 40 characters, and
  // passes. The invoice number is measured with its series: 15 characters of series and 6 of
  // number are reported as 22, so one more joins them.
  const std::vector<Case> cases = {
      {"individual name of 41", [](Invoice& i) { i.issuer->name = std::string(41, 'n'); },
       "issuer name (Name) has 41 characters; at most 40"},
      {"surname of 41", [](Invoice& i) { i.issuer->first_surname = std::string(41, 's'); },
       "issuer first surname (FirstSurname) has 41 characters; at most 40"},
      {"characters, not bytes", [](Invoice& i) { i.issuer->name = "Ñ" + std::string(39, 'n'); }, ""},
      {"company name of 81", [](Invoice& i) { i.recipient->name = std::string(81, 'c'); },
       "recipient name (CorporateName) has 81 characters; at most 80"},
      {"company name of 80 and address of 80",
       [](Invoice& i) {
         // Both fields sit exactly at 80, which shows that the limit itself is allowed.
         i.recipient->name = std::string(80, 'c');
         i.recipient->address = std::string(80, 'a');
       },
       ""},
      {"address of 81", [](Invoice& i) { i.issuer->address = std::string(81, 'a'); },
       "issuer address (Address) has 81 characters; at most 80"},
      {"post code with a letter", [](Invoice& i) { i.issuer->postal_code = "0800A"; },
       "issuer postal code (PostCode) must be five digits"},
      {"tax number of 2", [](Invoice& i) { i.recipient->nif = "P1"; },
       "recipient tax number (TaxIdentificationNumber) has 2 characters; at least 3"},
      {"person type outside the list", [](Invoice& i) { i.issuer->person_type = "X"; },
       "issuer person type (PersonTypeCode) must be F or J"},
      {"country outside the list", [](Invoice& i) { i.recipient->country_code = "SPA"; },
       "recipient country code (CountryCode) must be one of"},
      {"another listed country", [](Invoice& i) { i.recipient->country_code = "PRT"; }, ""},
      {"a control character", [](Invoice& i) { i.items[0].description = "Asesoría\x01"; },
       "line 1 description (ItemDescription) holds a character an XML file cannot carry"},
      {"number of 21", [](Invoice& i) { i.invoice_series = "FACTURAS-PUB-20"; },
       "invoice number (InvoiceNumber) has 22 characters; at most 20"},
      {"DIR3 code of 11", [](Invoice& i) { i.facturae_data->unidad_tramitadora = "L0108019312"; },
       "unidad_tramitadora (CentreCode) has 11 characters; at most 10"},
      {"a price that is no number", [](Invoice& i) { i.items[1].unit_price = std::nan(""); },
       "line 2 unit price (UnitPriceWithoutTax) is not a finite number"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sample for each case keeps changes from adding up. The public channel must be on
    // because one case writes through facturae_data, and the company buyer puts the recipient's
    // name under the limit of 80 instead of 40.
    Invoice invoice = sample_invoice(0, true, false);
    c.change(invoice);
    const std::string faults = FacturaeXmlService().limit_fault_text(invoice);
    if (!c.fault.empty()) {
      // Matched as a substring, so an expected text may stop early, as the country case does
      // before the list of codes.
      EXPECT_NE(faults.find(c.fault), std::string::npos) << faults;
      // rfind from position 0 can match only at the start, so this checks the prefix.
      EXPECT_EQ(faults.rfind("The Facturae file cannot be written: ", 0), 0u) << faults;
      // Generation must refuse the same invoice by itself, even when the caller has not asked for
      // the fault text first.
      EXPECT_THROW(static_cast<void>(FacturaeXmlService().generate_facturae_xml(invoice)), InvalidValueError);
      continue;
    }
    EXPECT_EQ(faults, "");
    // Without the schemas the empty fault text has still been checked; only xmllint's opinion is
    // left out.
    if (!schema_dir()) continue;
    auto r = validate(dir, FacturaeXmlService().generate_facturae_xml(invoice), "limits.xml");
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

TEST(FacturaeSchema, SignedDocumentVerifiesWithXmlsecAndStillValidates) {
  ASSERT_TRUE(which("openssl")) << "the openssl command is needed to make the test certificates";
  ASSERT_TRUE(which("xmlsec1")) << "the xmlsec1 command is needed by this test and is missing";
  TempDir dir;
  TestPki pki(dir.path());
  CertSpec spec;
  // The subject carries the same tax number as the sample's issuer.
  spec.subject = {{"serialNumber", "IDCES-12345678Z"}, {"CN", "PUIG SOLER ANA - 12345678Z"}};
  spec.key_type = "rsa";
  auto p12 = pki.make_p12(pki.issue("ana", spec), "ana.p12", "pw");

  const std::string xml = FacturaeXmlService().generate_facturae_xml(sample_invoice(15, true, false));
  SignedXml signed_xml = FacturaeXmlService::sign_facturae_xml(xml, p12.string(), "pw");
  ASSERT_TRUE(signed_xml.is_signed) << signed_xml.error;

  // xmlsec1 trusts only the test authority here. The --id-attr option tells it that Id on
  // SignedProperties is an identifier; with no DTD to say so, the signature's reference to that
  // element could not be resolved.
  auto verify = [&](const std::string& text) {
    write_file(dir / "signed.xml", text);
    return run_process({"xmlsec1", "--verify", "--trusted-pem", pki.ca_cert_path().string(), "--id-attr:Id",
                        std::string(kNsXades) + ":SignedProperties", (dir / "signed.xml").string()});
  };
  auto ok = verify(signed_xml.xml);
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;

  // The signature adds elements to the document, so the signed form is validated again.
  if (schema_dir()) {
    auto r = validate(dir, signed_xml.xml, "signed_valid.xml");
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  std::string changed = signed_xml.xml;
  // The search includes the leading 1, so writing a 2 is certain to change the amount.
  const auto pos = changed.find("<InvoiceTotal>1");
  ASSERT_NE(pos, std::string::npos);
  // "<InvoiceTotal>" is 14 characters long, so this is the first digit of the total. Swapping one
  // digit leaves the XML well formed, and the failure then comes from the signature check rather
  // than from parsing.
  changed[pos + 14] = '2';
  EXPECT_NE(verify(changed).exit_code, 0) << "a changed total still verifies";

  // A wrong password has to come back as an unsigned result; an exception would fail the test.
  EXPECT_FALSE(FacturaeXmlService::sign_facturae_xml(xml, p12.string(), "wrong").is_signed);
}

}  // namespace
