// Received-invoice import: schema-valid Facturae and VERI*FACTU files read into a
// preview, the reading rules on small documents, and hostile or broken files refused
// with a reason (XXE, entity expansion, DOCTYPE, invalid UTF-8, over the cap, malformed).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/bookkeeping/spending_import_service.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// Bound to the prefix `r` by verifactu() and used as the default namespace in one row of
// ReadingRules, so the same elements are read both with and without a prefix.
const std::string kSum1 =
    "https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/aeat/tike/cont/ws/"
    "SuministroInformacion.xsd";

// FacturaeFilePreview expects `source_path` to equal this string, so the import has to hand back
// the path exactly as it was given.
std::string received(const std::string& name) { return fixture("received_invoices/" + name).string(); }

// A small VERI*FACTU record around the given inner elements.
std::string verifactu(const std::string& inner) {
  // `inner` lands inside RegistroAlta, after the issuer's name. The issuer's NIF appears once in
  // the text, and the NIF warning test relies on that: it swaps the first match for another value.
  // The date is written day first, as these records carry it.
  return "<r:RegistroAlta xmlns:r=\"" + kSum1 + "\"><r:IDFactura><r:IDEmisorFactura>B76543214</r:IDEmisorFactura>" +
         "<r:NumSerieFactura>A-1</r:NumSerieFactura><r:FechaExpedicionFactura>05-03-2026</r:FechaExpedicionFactura>" +
         "</r:IDFactura><r:NombreRazonEmisor>Levante</r:NombreRazonEmisor>" + inner + "</r:RegistroAlta>";
}

// An empty `rate` leaves the TipoImpositivo element out altogether instead of writing an empty
// one. No VAT amount is written for the line, so a record built from these lines alone makes the
// import work the VAT out from rate and base.
std::string breakdown(const std::string& rate, const std::string& base) {
  return "<r:DetalleDesglose>" + (rate.empty() ? std::string() : "<r:TipoImpositivo>" + rate + "</r:TipoImpositivo>") +
         "<r:BaseImponibleOimporteNoSujeto>" + base + "</r:BaseImponibleOimporteNoSujeto></r:DetalleDesglose>";
}

// A small Facturae document (no namespace hint) with a seller and the given totals.
std::string facturae(const std::string& seller, const std::string& body) {
  // `seller` goes inside SellerParty and `body` inside Invoice, so callers pass just the elements
  // a row is about. With no namespace declared, the root element's name is what marks the text as
  // Facturae.
  return "<Facturae><Parties><SellerParty>" + seller + "</SellerParty></Parties><Invoices><Invoice>" + body +
         "</Invoice></Invoices></Facturae>";
}

}  // namespace

// Keeps the two good fixtures honest: the preview tests below mean little if their input is not a
// document the schemas accept.
TEST(ReceivedInvoiceFixtures, ValidAgainstThePublishedSchemas) {
  const auto schemas = schema_dir();
  NUBELIA_NEEDS(schemas, "the published AEAT and Facturae schemas",
                "put them in ../shared/schemas beside the checkout or name their folder in NUBELIA_SCHEMA_DIR");
  // An ASSERT, so a machine that has the schemas but no xmllint fails here with the package to
  // install, before run_process is tried.
  ASSERT_TRUE(which("xmllint")) << "xmllint (libxml2-utils) is needed for the schema check";
  for (const auto& [file, schema] : {std::pair{"facturae_received.xml", "facturae/all.xsd"},
                                     std::pair{"verifactu_registro_alta.xml", "aeat/all.xsd"}}) {
    // `--nonet` keeps xmllint from fetching imported schemas over the network, so they have to
    // resolve from the local folder. `--noout` drops the echo of the document. The exit code is
    // zero when the file validates, and the error text is shown when it does not.
    const ProcessResult r =
        run_process({"xmllint", "--noout", "--nonet", "--schema", (*schemas / schema).string(), received(file)});
    EXPECT_EQ(r.exit_code, 0) << file << ": " << r.err;
  }
}

// Compares the whole preview and not chosen keys, so a key added to or dropped from to_dict()
// fails here until the literal below follows.
TEST(ReceivedInvoiceImport, FacturaeFilePreview) {
  const SpendingImportService service;
  const SpendingImport r = service.import_path(received("facturae_received.xml"));
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->format, "facturae");
  EXPECT_TRUE(r->warnings.empty());
  Json preview = r->spending.to_dict();
  // The raw text is compared on its own and then erased, which keeps the document out of the
  // literal below.
  EXPECT_EQ(preview["raw_xml"], read_file(received("facturae_received.xml")));
  preview.erase("raw_xml");
  // The amounts come from the file and not from the rates: 21% of 275.00 would be 57.75, yet the
  // VAT is 49.50, and the IRPF amount is 41.25 while its rate stays 0. The total agrees with them:
  // 275.00 + 49.50 - 41.25 = 283.25. With 100% deductible, the deductible VAT is the full 49.50.
  EXPECT_EQ(preview, (Json{{"id", nullptr},
                           {"supplier_nif", "B76543214"},
                           {"supplier_name", "Suministros Levante S.L."},
                           {"invoice_number", "0042"},
                           {"issue_date", "2026-03-05"},
                           {"due_date", ""},
                           {"concept", "Brocas de acero, caja de 50"},
                           {"category", ""},
                           {"base", 275.0},
                           {"vat_rate", 21.0},
                           {"vat_amount", 49.5},
                           {"irpf_rate", 0.0},
                           {"irpf_amount", 41.25},
                           {"total", 283.25},
                           {"vat_deductible_pct", 100.0},
                           {"deductible_vat_amount", 49.5},
                           {"currency", "EUR"},
                           {"status", "pending"},
                           {"source", "import"},
                           {"source_format", "facturae"},
                           {"source_path", received("facturae_received.xml")},
                           {"notes", ""},
                           {"created_at", nullptr},
                           {"updated_at", nullptr}}));
}

// Here too the record's own VAT is kept: 21% of 150.00 would be 31.50, but 26.00 is expected, and
// 150.00 + 26.00 = 176.00. The date comes out in ISO form.
TEST(ReceivedInvoiceImport, VerifactuRecordPreview) {
  const SpendingImportService service;
  const SpendingImport r = service.import_path(received("verifactu_registro_alta.xml"));
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->format, "verifactu");
  const Json p = r->spending.to_dict();
  EXPECT_EQ(p["supplier_nif"], "B76543214");
  EXPECT_EQ(p["supplier_name"], "Suministros Levante S.L.");
  EXPECT_EQ(p["invoice_number"], "A-2026-0173");
  EXPECT_EQ(p["issue_date"], "2026-03-05");
  EXPECT_EQ(p["concept"], "Papel y tóner de oficina");
  EXPECT_EQ(p["base"], 150.0);
  EXPECT_EQ(p["vat_rate"], 21.0);
  EXPECT_EQ(p["vat_amount"], 26.0);
  EXPECT_EQ(p["irpf_amount"], 0.0);
  EXPECT_EQ(p["total"], 176.0);
  EXPECT_EQ(p["source_format"], "verifactu");
}

// Each row is one small document with either a refusal or the preview keys it is about. The format
// is settled on the raw text first: a hint inside a comment is enough to choose the Facturae
// rules, and broken XML is called malformed when a hint is present but unrecognised when there is
// none.
TEST(ReceivedInvoiceImport, ReadingRules) {
  const SpendingImportService service;
  const std::string fe_ns = "<Facturae xmlns=\"http://www.facturae.gob.es/formato/Versiones/Facturaev3_2_2.xml\">";
  // `expected` is a subset of the preview, so keys a row leaves out are not checked; refused rows
  // pass null there. Amounts show the number rules: "1234,56" reads as 1234.56, while "1.234,56"
  // and "nan" become 0.0 without a refusal. With two breakdown lines and no totals, the bases add
  // up to 150 and the first line's 21% is applied to the sum, giving 31.50 and a total of 181.50.
  struct Row {
    const char* name;
    std::string xml;
    Json expected;  // preview keys to compare
    std::optional<SpendingImportRefusal> refused = std::nullopt;
  } rows[] = {
      {"empty text", "", nullptr, SpendingImportRefusal::unrecognised_format},
      {"blanks only", "  \n ", nullptr, SpendingImportRefusal::unrecognised_format},
      {"empty Facturae root", "<Facturae/>", nullptr, SpendingImportRefusal::no_supplier_in_xml},
      {"broken text with a hint", "<RegistroAlta><x></RegistroAlta>", nullptr, SpendingImportRefusal::malformed_xml},
      {"broken text without a hint", "<Factura><x></Factura>", nullptr, SpendingImportRefusal::unrecognised_format},
      {"individual seller, base from gross amount, no taxes",
       facturae("<Individual><Name>Ana</Name><FirstSurname>Ruiz</FirstSurname></Individual>",
                "<InvoiceTotals><TotalGrossAmountBeforeTaxes></TotalGrossAmountBeforeTaxes>"
                "<TotalGrossAmount>1234,56</TotalGrossAmount><TotalTaxOutputs>0.00</TotalTaxOutputs>"
                "<TotalTaxesWithheld>0.00</TotalTaxesWithheld></InvoiceTotals>"),
       {{"supplier_name", "Ana"},
        {"base", 1234.56},
        {"vat_rate", 21.0},
        {"vat_amount", 0.0},
        {"irpf_amount", 0.0},
        {"total", 1234.56}}},
      {"thousands separator falls back to zero, NaN too",
       facturae("<CorporateName>X</CorporateName>",
                "<InvoiceTotals><TotalGrossAmountBeforeTaxes>1.234,56</TotalGrossAmountBeforeTaxes>"
                "<TotalTaxOutputs>nan</TotalTaxOutputs></InvoiceTotals>"),
       {{"base", 0.0}, {"vat_amount", 0.0}, {"total", 0.0}}},
      // Read by the Facturae rules, a VERI*FACTU record has no seller.
      {"a namespace hint in a comment wins", "<!-- facturae.gob.es -->" + verifactu(""), nullptr,
       SpendingImportRefusal::no_supplier_in_xml},
      {"two breakdown lines, no totals",
       verifactu(breakdown("21", "100") + breakdown("10", "50")),
       {{"base", 150.0}, {"vat_rate", 21.0}, {"vat_amount", 31.5}, {"total", 181.5}}},
      {"exempt line without a rate",
       verifactu(breakdown("", "100") + "<r:CuotaTotal>0</r:CuotaTotal>"),
       {{"vat_rate", 21.0}, {"vat_amount", 21.0}, {"total", 121.0}}},
      {"no RegistroAlta: the whole document",
       "<x xmlns=\"" + kSum1 + "\"><IDFactura><IDEmisorFactura>B1" + "</IDEmisorFactura></IDFactura></x>",
       {{"supplier_nif", "B1"}, {"issue_date", ""}}},
      {"CDATA and character references",
       fe_ns + "<SellerParty><CorporateName><![CDATA[A&B]]> &#x26; C</CorporateName></SellerParty></Facturae>",
       {{"supplier_name", "A&B & C"}}},
  };
  for (const Row& row : rows) {
    const SpendingImport r = service.import_text(row.xml);
    if (row.refused) {
      // An ASSERT because code() is read next and has meaning just for a refusal. It ends the
      // whole test, so later rows do not run after such a failure.
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.code(), *row.refused) << row.name << ": " << r.message();
      continue;
    }
    ASSERT_TRUE(r) << row.name << ": " << r.message();
    const Json preview = r->spending.to_dict();
    // `preview` is const, so `[]` cannot add a missing key: a key named in a row must be one that
    // to_dict() writes.
    for (const auto& [key, value] : row.expected.items()) {
      EXPECT_EQ(preview[key], value) << row.name << ": " << key;
    }
    // Text that did not come from a file has no path to record.
    EXPECT_EQ(preview["source_path"], "") << row.name;
  }
}

// The shape is what counts, not the digits: "ab-cd-ef" is turned round as well. A one-digit day or
// month, slashes, and a date already in ISO form come back unchanged, and blanks around a
// day-first date are dropped.
TEST(ReceivedInvoiceImport, DayMonthYearDates) {
  const std::pair<const char*, const char*> rows[] = {
      {"05-03-2024", "2024-03-05"},
      {" 05-03-2024 ", "2024-03-05"},
      {"2024-03-05", "2024-03-05"},
      {"5-3-2024", "5-3-2024"},
      {"05/03/2024", "05/03/2024"},
      {"ab-cd-ef", "ef-cd-ab"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(ddmmyyyy_to_iso(in), out) << in;
}

// Each file carries one defect and must be refused with the code for that defect, so a refusal for
// some other reason fails the test. The files that need a real local path or damaged bytes are
// built in the temporary folder from fixtures.
TEST(ReceivedInvoiceImport, HostileAndBrokenFilesAreRefused) {
  const SpendingImportService service;
  TempDir dir;
  // Marks the contents of the local file the entities point at. If an entity were expanded and its
  // text quoted in a refusal, the search for this mark in the loop below would find it.
  const std::string token = "TOP-SECRET-7f3a9c";
  write_file(dir / "secret.txt", token);
  std::string xxe = read_file(received("xxe_local_file.xml"));
  // The placeholder is 13 characters long. Putting the real path in its place means the entity
  // names a file that exists, so the refusal cannot be put down to a missing file. If the fixture
  // lost the placeholder, replace() would throw.
  xxe.replace(xxe.find("@SECRET_FILE@"), 13, (dir / "secret.txt").string());
  write_file(dir / "xxe.xml", xxe);
  // The same external entity without any format hint in the text.
  std::string xxe_plain = "<?xml version=\"1.0\"?><!DOCTYPE Facturae [<!ENTITY s SYSTEM \"file://" +
                          (dir / "secret.txt").string() +
                          "\">]><Facturae><CorporateName>&s;</CorporateName></Facturae>";
  write_file(dir / "xxe_plain.xml", xxe_plain);
  std::string bad_utf8 = read_file(received("facturae_received.xml"));
  // The byte FF occurs nowhere in UTF-8, and the rest of the file stays as it was, so this one
  // byte is the reason for the refusal.
  bad_utf8.replace(bad_utf8.find("Levante"), 1, "\xff");
  write_file(dir / "bad_utf8.xml", bad_utf8);
  std::string overlong = read_file(received("verifactu_registro_alta.xml"));
  // These two bytes have the look of a lead byte and a continuation byte, so a check of the bit
  // patterns alone would let them through. C0 cannot start a valid sequence.
  overlong.replace(overlong.find("Levante"), 1, "\xc0\x8c");  // an over-long form of a plain letter
  write_file(dir / "overlong.xml", overlong);
  std::string big = read_file(received("verifactu_registro_alta.xml"));
  // The padding alone is as long as the cap, so the file exceeds it whatever the fixture's size.
  // It is a comment after the root element, which is still well-formed XML, leaving size as the
  // one fault.
  big += "<!--" + std::string(kMaxReceivedXmlBytes, ' ') + "-->";
  write_file(dir / "big.xml", big);
  // A folder with an .xml name, so the name gives no hint and the failure has to come from reading
  // it.
  fs::create_directory(dir / "folder.xml");

  struct Row {
    const char* name;
    std::string path;
    SpendingImportRefusal refused;
    std::string message;  // a prefix of the refusal's text
  } rows[] = {
      {"malformed", received("malformed.xml"), SpendingImportRefusal::malformed_xml, ""},
      {"external entity naming a local file", (dir / "xxe.xml").string(), SpendingImportRefusal::doctype_not_allowed,
       ""},
      {"external entity, no format hint", (dir / "xxe_plain.xml").string(), SpendingImportRefusal::unrecognised_format,
       ""},
      {"billion laughs", received("billion_laughs.xml"), SpendingImportRefusal::doctype_not_allowed, ""},
      {"invalid UTF-8", (dir / "bad_utf8.xml").string(), SpendingImportRefusal::invalid_utf8, ""},
      {"over-long UTF-8", (dir / "overlong.xml").string(), SpendingImportRefusal::invalid_utf8, ""},
      {"over the cap", (dir / "big.xml").string(), SpendingImportRefusal::file_too_large, ""},
      {"missing file", (dir / "none.xml").string(), SpendingImportRefusal::file_error, "No such file or directory"},
      {"a folder", (dir / "folder.xml").string(), SpendingImportRefusal::file_error, "Is a directory"},
  };
  for (const Row& row : rows) {
    const SpendingImport r = service.import_path(row.path);
    ASSERT_FALSE(r) << row.name;
    // Cut to 300 characters so that a message quoting a large document does not flood the test's
    // output.
    EXPECT_EQ(r.code(), row.refused) << row.name << ": " << r.message().substr(0, 300);
    // An empty `message` compares an empty prefix and so accepts whatever the refusal says; the
    // two file errors pin the system's wording.
    EXPECT_EQ(r.message().substr(0, row.message.size()), row.message) << row.name << ": " << r.message();
    EXPECT_EQ(r.message().find(token), std::string::npos) << row.name;
  }
  // The text road applies the same checks.
  EXPECT_EQ(service.import_text(big).code(), SpendingImportRefusal::file_too_large);
  EXPECT_EQ(service.import_text(bad_utf8).code(), SpendingImportRefusal::invalid_utf8);
  // This DOCTYPE declares no entity at all: its mere presence is refused, not just what it might
  // define.
  EXPECT_EQ(service.import_text("<!DOCTYPE r><RegistroAlta/>").code(), SpendingImportRefusal::doctype_not_allowed);
}

// A CR LF pair becomes one line feed and a lone CR becomes one too. The stored `raw_xml` is
// changed in the same way as the parsed name, so both show the same text.
TEST(ReceivedInvoiceImport, LineEndsOfAFileReadAsLineFeeds) {
  const SpendingImportService service;
  TempDir dir;
  write_file(dir / "crlf.xml",
             "<Facturae>\r\n<SellerParty><CorporateName>A\rB</CorporateName></SellerParty>\r\n</Facturae>");
  const SpendingImport r = service.import_path((dir / "crlf.xml").string());
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->spending.supplier_name, "A\nB");
  EXPECT_EQ(r->spending.to_dict()["raw_xml"],
            "<Facturae>\n<SellerParty><CorporateName>A\nB</CorporateName></SellerParty>\n</Facturae>");
}

// Saving the preview with a NIF that fails its check would be refused: the preview says so.
TEST(ReceivedInvoiceImport, ASupplierNifThatFailsItsCheckIsPreviewedWithAWarning) {
  const SpendingImportService service;
  const auto with_issuer = [](const std::string& nif) {
    std::string xml = verifactu(breakdown("21", "100") +
                                "<r:CuotaTotal>21</r:CuotaTotal><r:ImporteTotal>121"
                                "</r:ImporteTotal>");
    // Nine characters is the length of the NIF that verifactu() writes. An empty `nif` leaves the
    // element in place with nothing in it.
    xml.replace(xml.find("B76543214"), 9, nif);
    return xml;
  };
  // The check character is what separates the first two rows: 12345678 leaves 14 when divided by
  // 23, which calls for Z, so 12345678A fails. The full-width letter is not folded into a plain B.
  // An empty NIF gets no warning, as the name still identifies the supplier.
  const struct {
    const char* what;
    std::string xml;
    bool warned;
  } rows[] = {
      {"valid NIF", with_issuer("B76543214"), false},
      {"wrong check letter", with_issuer("12345678A"), true},
      {"not a NIF", with_issuer("XXXX"), true},
      {"full-width letters",
       with_issuer("\uFF22"
                   "76543214"),
       true},
      {"no NIF, a name", with_issuer(""), false},
  };
  for (const auto& row : rows) {
    const SpendingImport r = service.import_text(row.xml);
    // A bad NIF must not stop the import: the preview is still returned, with the warning beside
    // it.
    ASSERT_TRUE(r) << row.what << r.message();
    const std::vector<std::string>& warnings = r->warnings;
    // Looks for this one warning in the list, so other warnings do not disturb the result.
    EXPECT_EQ(std::find(warnings.begin(), warnings.end(), "invalid_supplier_nif") != warnings.end(), row.warned)
        << row.what;
  }
}
