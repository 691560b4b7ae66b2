/*
 * Builds small invoices with known figures, runs them through FacturaeXmlService and checks the
 * printed XML text. One test compares a whole document character by character; the others use text
 * searches to pick out single elements, so they depend on the order in which blocks appear: batch
 * header, parties, invoice taxes, totals, then items. Expected amounts are worked out by hand from
 * quantity, price and rate. Invoices that lack required party data must raise InvalidValueError
 * instead of giving a document.
 */
#include <gtest/gtest.h>

#include <regex>

#include "services/formats/facturae_service.h"
#include "utils/errors.h"

using namespace nubelia;

namespace {

// The tax number starts with a letter B and person_type stays unset, so the service has to work
// out the person type itself; the full layout test expects J from this data. The postal code, town
// and province are needed too, because generation refuses an issuer without them.
Issuer seller() {
  Issuer i;
  i.name = "Servicios Ejemplo S.L.";
  i.nif = "B12345678";
  i.address = "Calle Mayor 1";
  i.postal_code = "28001";
  i.town = "Madrid";
  i.province = "Madrid";
  return i;
}

Recipient buyer() {
  Recipient r;
  r.name = "Ayuntamiento de Ejemplo";
  r.nif = "P2800000J";
  r.address = "Plaza de la Villa 1";
  r.postal_code = "28005";
  r.town = "Madrid";
  r.province = "Madrid";
  return r;
}

// Both parties are complete here, so a test that wants a refusal has to blank a field afterwards.
// An empty series is meaningful: the printed number then loses its prefix, while the default gives
// A-000007.
Invoice invoice_with(std::vector<InvoiceItem> items, double irpf = 0.0, std::string series = "A") {
  InvoiceFields f;
  f.invoice_number = "000007";
  f.invoice_series = std::move(series);
  // The invoice is issued at 10:00, but the document prints the day alone, as 2026-03-15.
  f.issue_date = DateTime(date::local_days{date::year{2026} / 3 / 15} + std::chrono::hours{10});
  f.issuer = seller();
  f.recipient = buyer();
  f.items = std::move(items);
  f.irpf_rate = irpf;
  return Invoice(std::move(f));
}

InvoiceItem line(const std::string& d, double q, double p, double vat) {
  InvoiceItem i;
  i.description = d;
  i.quantity = q;
  i.unit_price = p;
  i.vat_rate = vat;
  return i;
}

// Returns the text of the first plain <tag> at or after from. A self-closed element does not match
// and gives "<absent>", which keeps it apart from an element with empty text. Passing npos as
// from, as happens when an anchor search failed, also ends in "<absent>", so the comparison fails
// instead of throwing.
std::string between(const std::string& xml, const std::string& tag, size_t from = 0) {
  auto b = xml.find("<" + tag + ">", from);
  if (b == std::string::npos) return "<absent>";
  // The 2 covers the angle brackets around the tag name.
  b += tag.size() + 2;
  return xml.substr(b, xml.find("</" + tag + ">", b) - b);
}

// Steps on by one character after each hit, so overlapping matches would count too; the tags
// searched for here cannot overlap themselves.
int count(const std::string& xml, const std::string& what) {
  int n = 0;
  for (size_t p = 0; (p = xml.find(what, p)) != std::string::npos; ++p) ++n;
  return n;
}

TEST(FacturaeXml, ExactLayoutOfASmallInvoice) {
  // 2 x 12.50 gives a base of 25.00, 21 % of that is 5.25, and the total is 30.25. The ampersand
  // must come out escaped while the accented letter stays as it is.
  Invoice inv = invoice_with({line("Consultoría & soporte", 2, 12.5, 21)});
  const std::string xml = FacturaeXmlService().generate_facturae_xml(inv);
  // Indentation and line breaks inside this raw string are part of the expectation. There is no
  // line break after the last end tag.
  const std::string expected = R"(<?xml version='1.0' encoding='utf-8'?>
<fe:Facturae xmlns:fe="http://www.facturae.gob.es/formato/Versiones/Facturaev3_2_2.xml">
  <FileHeader>
    <SchemaVersion>3.2.2</SchemaVersion>
    <Modality>I</Modality>
    <InvoiceIssuerType>EM</InvoiceIssuerType>
    <Batch>
      <BatchIdentifier>B12345678A-000007</BatchIdentifier>
      <InvoicesCount>1</InvoicesCount>
      <TotalInvoicesAmount>
        <TotalAmount>30.25</TotalAmount>
      </TotalInvoicesAmount>
      <TotalOutstandingAmount>
        <TotalAmount>30.25</TotalAmount>
      </TotalOutstandingAmount>
      <TotalExecutableAmount>
        <TotalAmount>30.25</TotalAmount>
      </TotalExecutableAmount>
      <InvoiceCurrencyCode>EUR</InvoiceCurrencyCode>
    </Batch>
  </FileHeader>
  <Parties>
    <SellerParty>
      <TaxIdentification>
        <PersonTypeCode>J</PersonTypeCode>
        <ResidenceTypeCode>R</ResidenceTypeCode>
        <TaxIdentificationNumber>B12345678</TaxIdentificationNumber>
      </TaxIdentification>
      <LegalEntity>
        <CorporateName>Servicios Ejemplo S.L.</CorporateName>
        <AddressInSpain>
          <Address>Calle Mayor 1</Address>
          <PostCode>28001</PostCode>
          <Town>Madrid</Town>
          <Province>Madrid</Province>
          <CountryCode>ESP</CountryCode>
        </AddressInSpain>
      </LegalEntity>
    </SellerParty>
    <BuyerParty>
      <TaxIdentification>
        <PersonTypeCode>J</PersonTypeCode>
        <ResidenceTypeCode>R</ResidenceTypeCode>
        <TaxIdentificationNumber>P2800000J</TaxIdentificationNumber>
      </TaxIdentification>
      <LegalEntity>
        <CorporateName>Ayuntamiento de Ejemplo</CorporateName>
        <AddressInSpain>
          <Address>Plaza de la Villa 1</Address>
          <PostCode>28005</PostCode>
          <Town>Madrid</Town>
          <Province>Madrid</Province>
          <CountryCode>ESP</CountryCode>
        </AddressInSpain>
      </LegalEntity>
    </BuyerParty>
  </Parties>
  <Invoices>
    <Invoice>
      <InvoiceHeader>
        <InvoiceNumber>A-000007</InvoiceNumber>
        <InvoiceSeriesCode>A</InvoiceSeriesCode>
        <InvoiceDocumentType>FC</InvoiceDocumentType>
        <InvoiceClass>OO</InvoiceClass>
      </InvoiceHeader>
      <InvoiceIssueData>
        <IssueDate>2026-03-15</IssueDate>
        <InvoiceCurrencyCode>EUR</InvoiceCurrencyCode>
        <TaxCurrencyCode>EUR</TaxCurrencyCode>
        <LanguageName>es</LanguageName>
      </InvoiceIssueData>
      <TaxesOutputs>
        <Tax>
          <TaxTypeCode>01</TaxTypeCode>
          <TaxRate>21.00</TaxRate>
          <TaxableBase>
            <TotalAmount>25.00</TotalAmount>
          </TaxableBase>
          <TaxAmount>
            <TotalAmount>5.25</TotalAmount>
          </TaxAmount>
        </Tax>
      </TaxesOutputs>
      <InvoiceTotals>
        <TotalGrossAmount>25.00</TotalGrossAmount>
        <TotalGeneralDiscounts>0.00</TotalGeneralDiscounts>
        <TotalGeneralSurcharges>0.00</TotalGeneralSurcharges>
        <TotalGrossAmountBeforeTaxes>25.00</TotalGrossAmountBeforeTaxes>
        <TotalTaxOutputs>5.25</TotalTaxOutputs>
        <TotalTaxesWithheld>0.00</TotalTaxesWithheld>
        <InvoiceTotal>30.25</InvoiceTotal>
        <TotalOutstandingAmount>30.25</TotalOutstandingAmount>
        <TotalExecutableAmount>30.25</TotalExecutableAmount>
      </InvoiceTotals>
      <Items>
        <InvoiceLine>
          <ItemDescription>Consultoría &amp; soporte</ItemDescription>
          <Quantity>2.00</Quantity>
          <UnitPriceWithoutTax>12.500000</UnitPriceWithoutTax>
          <TotalCost>25.00</TotalCost>
          <GrossAmount>25.00</GrossAmount>
          <TaxesOutputs>
            <Tax>
              <TaxTypeCode>01</TaxTypeCode>
              <TaxRate>21.00</TaxRate>
              <TaxableBase>
                <TotalAmount>25.00</TotalAmount>
              </TaxableBase>
              <TaxAmount>
                <TotalAmount>5.25</TotalAmount>
              </TaxAmount>
            </Tax>
          </TaxesOutputs>
        </InvoiceLine>
      </Items>
    </Invoice>
  </Invoices>
</fe:Facturae>)";
  EXPECT_EQ(xml, expected);
}

// The message names the issuer's gaps before the recipient's, each in the order postal code, town,
// province. Name, tax number and street are blank here as well but are not part of the message.
TEST(FacturaeXml, MissingAddressFieldsAreListedInOrder) {
  InvoiceFields f;
  f.issuer = Issuer{};
  f.recipient = Recipient{};
  // A filled town must drop out of the list, which shows that the check is made per field and not
  // per party.
  f.recipient->town = "Madrid";
  try {
    FacturaeXmlService().generate_facturae_xml(Invoice(f));
    FAIL() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Missing required FacturaE fields: issuer.postal_code, issuer.town, issuer.province, "
                 "recipient.postal_code, recipient.province");
  }
}

// With no explicit person type, the tax number decides: a leading B, even padded and in lower
// case, gives J, while a leading digit or X gives F. An explicit "F" overrides what B12345678
// would give. For an individual without a first surname the name is written again in its place,
// and a second surname is printed when there is one.
TEST(FacturaeXml, PersonTypeAndIndividualNames) {
  struct Case {
    std::string nif;
    std::optional<std::string> person_type, first, second;
    std::string code;
    std::string details;  // what follows TaxIdentification
  } cases[] = {
      {"  b12345678", std::nullopt, std::nullopt, std::nullopt, "J", "<LegalEntity>"},
      {"12345678Z", std::nullopt, std::nullopt, std::nullopt, "F",
       "<Individual>\n        <Name>Ana</Name>\n        <FirstSurname>Ana</FirstSurname>\n        <AddressInSpain>"},
      {"X1234567L", std::nullopt, "Puig", "Soler", "F",
       "<Individual>\n        <Name>Ana</Name>\n        <FirstSurname>Puig</FirstSurname>\n        <SecondSurname>Soler</SecondSurname>"},
      {"", std::nullopt, std::nullopt, std::nullopt, "F", "<Individual>"},
      {"B12345678", "F", std::nullopt, std::nullopt, "F", "<Individual>"},
  };
  for (const auto& c : cases) {
    Invoice inv = invoice_with({line("x", 1, 1, 21)});
    // The parties are changed on the built invoice, so each case starts from the same valid seller
    // and differs in the issuer's identity alone.
    inv.issuer->name = "Ana";
    inv.issuer->nif = c.nif;
    inv.issuer->person_type = c.person_type;
    inv.issuer->first_surname = c.first;
    inv.issuer->second_surname = c.second;
    if (c.nif.empty()) {
      // A person all the same, but the schema wants a tax number of 3 to 30 characters: no
      // document is made.
      EXPECT_EQ(FacturaeXmlService().detect_person_type(*inv.issuer), c.code);
      EXPECT_THROW(static_cast<void>(FacturaeXmlService().generate_facturae_xml(inv)), InvalidValueError);
      continue;
    }
    const std::string xml = FacturaeXmlService().generate_facturae_xml(inv);
    EXPECT_EQ(between(xml, "PersonTypeCode"), c.code) << c.nif;
    // The end tag, line break and six spaces are part of the search, so the entity block must come
    // directly after the tax identification. The case text then fixes the order of the names.
    EXPECT_NE(xml.find("</TaxIdentification>\n      " + c.details), std::string::npos) << c.nif << "\n" << xml;
  }
}

// The lines arrive as 21, 10, 21 and must leave as two groups with 10 first. The 21 % group holds
// 100 + 3 x 10 = 130.00; the taxes are 5.00 + 27.30 = 32.30.
TEST(FacturaeXml, TaxesGroupedByRateAscending) {
  Invoice inv = invoice_with({line("a", 1, 100, 21), line("b", 1, 50, 10), line("c", 3, 10, 21.0)});
  const std::string xml = FacturaeXmlService().generate_facturae_xml(inv);
  // Each invoice line has a TaxesOutputs block of its own, but the invoice's block is printed
  // before the items, so the first hit is the summary.
  const auto outputs = xml.find("<TaxesOutputs>");
  EXPECT_EQ(between(xml, "TaxRate", outputs), "10.00");
  // Cutting at the first end tag keeps the taxes of the three lines out of the count.
  EXPECT_EQ(count(xml.substr(outputs, xml.find("</TaxesOutputs>", outputs) - outputs), "<Tax>"), 2);
  const auto second = xml.find("<TaxRate>21.00</TaxRate>", outputs);
  // The taxable base comes before the tax amount within a Tax element, so the first TotalAmount
  // after the rate is the base.
  EXPECT_EQ(between(xml, "TotalAmount", second), "130.00");
  EXPECT_EQ(count(xml, "<InvoiceLine>"), 3);
  EXPECT_EQ(between(xml, "TotalTaxOutputs"), "32.30");
}

TEST(FacturaeXml, WithholdingTotalsAddUp) {
  // 1000.00 base, 21 % VAT, 15 % IRPF: 1000 + 210 - 150 = 1060.
  Invoice inv = invoice_with({line("Honorarios", 1, 1000, 21)}, 15.0);
  const std::string xml = FacturaeXmlService().generate_facturae_xml(inv);
  EXPECT_EQ(between(xml, "TotalGrossAmountBeforeTaxes"), "1000.00");
  EXPECT_EQ(between(xml, "TotalTaxOutputs"), "210.00");
  EXPECT_EQ(between(xml, "TotalTaxesWithheld"), "150.00");
  EXPECT_EQ(between(xml, "InvoiceTotal"), "1060.00");
  // The batch header has an element of the same name that wraps a nested amount. Starting at
  // InvoiceTotals skips it.
  EXPECT_EQ(between(xml, "TotalExecutableAmount", xml.find("<InvoiceTotals>")), "1060.00");
  const auto withheld = xml.find("<TaxesWithheld>");
  ASSERT_NE(withheld, std::string::npos);
  // Withheld taxes have to be printed ahead of the totals block.
  EXPECT_LT(withheld, xml.find("<InvoiceTotals>"));
  EXPECT_EQ(between(xml, "TaxTypeCode", withheld), "04");
  EXPECT_EQ(between(xml, "TaxRate", withheld), "15.00");
  // Starting at TaxAmount steps over the taxable base, which has the same inner tag.
  EXPECT_EQ(between(xml, "TotalAmount", xml.find("<TaxAmount>", withheld)), "150.00");
  EXPECT_EQ(between(xml, "TotalAmount", xml.find("<TotalInvoicesAmount>")), "1060.00");
}

TEST(FacturaeXml, TotalsAreSumsOfTheFiguresShown) {
  // Three lines of 0.125 base at 21 %: each shows 0.13 (a half away from zero) and the VAT
  // per rate is rounded once; the totals add the shown figures, not the unrounded sums.
  Invoice inv = invoice_with({line("a", 1, 0.125, 21), line("b", 1, 0.125, 21), line("c", 1, 0.125, 21)});
  const std::string xml = FacturaeXmlService().generate_facturae_xml(inv);
  EXPECT_EQ(between(xml, "TotalGrossAmount"), "0.39");
  EXPECT_EQ(between(xml, "TotalTaxOutputs"), "0.08");
  EXPECT_EQ(between(xml, "InvoiceTotal"), "0.47");
}

// Blocks without content are still written, as self-closed elements with a space before the slash.
// Without a series the invoice number stands alone, with no leading dash.
TEST(FacturaeXml, EmptyInvoiceSeriesAndCentres) {
  Invoice inv = invoice_with({}, 0.0, "");
  inv.facturae_data = FacturaeData{};
  inv.facturae_data->shipping_channel = "public";
  const std::string xml = FacturaeXmlService().generate_facturae_xml(inv);
  EXPECT_NE(xml.find("<TaxesOutputs />"), std::string::npos);
  EXPECT_NE(xml.find("<Items />"), std::string::npos);
  EXPECT_NE(xml.find("<InvoiceSeriesCode />"), std::string::npos);
  EXPECT_EQ(between(xml, "InvoiceNumber"), "000007");
  EXPECT_EQ(between(xml, "InvoiceTotal"), "0.00");
  // The centre codes were never filled in, yet the "public" channel writes three centres, one for
  // each role code from 01 to 03.
  EXPECT_EQ(count(xml, "<CentreCode />"), 3);
  for (const char* role : {"<RoleTypeCode>01</RoleTypeCode>", "<RoleTypeCode>02</RoleTypeCode>",
                           "<RoleTypeCode>03</RoleTypeCode>", "<CentreDescription>Organo Gestor</CentreDescription>"})
    EXPECT_NE(xml.find(role), std::string::npos) << role;
  EXPECT_EQ(xml.back(), '>');

  // The channel is compared with its case kept: "Public" counts as not public and the centres
  // disappear.
  for (const char* channel : {"private", "Public"}) {
    inv.facturae_data->shipping_channel = channel;
    EXPECT_EQ(FacturaeXmlService().generate_facturae_xml(inv).find("AdministrativeCentres"), std::string::npos);
  }
  // Having no FacturaE data must act like a private channel and must not fail.
  inv.facturae_data.reset();
  EXPECT_EQ(FacturaeXmlService().generate_facturae_xml(inv).find("AdministrativeCentres"), std::string::npos);
}

}  // namespace
