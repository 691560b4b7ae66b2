// The invoice as a DOCX package: the parts Word needs, well-formed XML, the tables and
// texts of the document, and the optional QR code and logo.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <zip.h>

#include <filesystem>
#include <map>

#include "config/secure_config.h"
#include "services/documents/document_service.h"
#include "services/documents/invoice_document_fixtures.h"
#include "support/app_data_support.h"
#include "support/scoped_home.h"
#include "support/test_support.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// libxml2 takes unsigned characters. This only changes the pointer type and copies nothing, so the
// text must outlive the call that uses it.
const xmlChar* xml_chars(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// Every entry of a ZIP archive by name.
std::map<std::string, std::string> unzip(const fs::path& path) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* z = zip_open(path.string().c_str(), ZIP_RDONLY, &err);
  // ADD_FAILURE records the failure and carries on, because FAIL() cannot be used in a function
  // that returns a value. The caller gets an empty map.
  if (!z) {
    ADD_FAILURE() << "not a ZIP archive: " << path;
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // The buffer has the uncompressed size of the entry, so one read can take it whole. Entries
    // are kept as raw bytes, which lets the map hold pictures as well as XML.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    // If a name were stored twice, the later entry would replace the earlier one in the map.
    out[st.name] = data;
  }
  zip_close(z);
  return out;
}

// Values found by an XPath expression over word/document.xml (w:, a:, r:, pic:, wp:).
class Markup {
 public:
  // The parser copies what it needs into a tree that this object owns. Malformed XML leaves a null
  // pointer, which is why ok() has to be checked before the queries mean anything. Network access
  // is turned off for the parse.
  explicit Markup(const std::string& xml)
      : doc_(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "d.xml", nullptr, XML_PARSE_NONET)) {}
  ~Markup() { xmlFreeDoc(doc_); }
  bool ok() const { return doc_ != nullptr; }
  // Returns the text content of each matched node, whether element or attribute. An expression
  // that yields a number or a string has no node set and gives an empty vector, so tests count
  // matches with count() below and not with XPath's own count().
  std::vector<std::string> values(const std::string& expr) const {
    std::vector<std::string> out;
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc_);
    // XPath ignores the prefixes declared in the document, so each prefix used in an expression
    // must be bound here. With an unbound prefix the evaluation fails and the result is empty,
    // which looks the same as no match.
    xmlXPathRegisterNs(ctx, xml_chars("w"), xml_chars("http://schemas.openxmlformats.org/wordprocessingml/2006/main"));
    xmlXPathRegisterNs(ctx, xml_chars("a"), xml_chars("http://schemas.openxmlformats.org/drawingml/2006/main"));
    xmlXPathRegisterNs(ctx, xml_chars("r"),
                       xml_chars("http://schemas.openxmlformats.org/officeDocument/2006/relationships"));
    xmlXPathObjectPtr res = xmlXPathEvalExpression(xml_chars(expr.c_str()), ctx);
    if (res && res->nodesetval) {
      for (int i = 0; i < res->nodesetval->nodeNr; ++i) {
        // xmlNodeGetContent returns a newly allocated string, so it is copied into the vector and
        // then released with xmlFree.
        xmlChar* s = xmlNodeGetContent(res->nodesetval->nodeTab[i]);
        out.emplace_back(s ? reinterpret_cast<const char*>(s) : "");
        xmlFree(s);
      }
    }
    xmlXPathFreeObject(res);
    xmlXPathFreeContext(ctx);
    return out;
  }
  size_t count(const std::string& expr) const { return values(expr).size(); }
  // Joins the matches with nothing between them. The texts of neighbouring cells therefore run
  // together in the expected strings, as in "1.00680.00 €" for a quantity of 1.00 and a price of
  // 680.00 €.
  std::string text(const std::string& expr) const {
    auto v = values(expr);
    std::string all;
    for (const auto& s : v) all += s;
    return all;
  }

 private:
  xmlDocPtr doc_;
};

// Writes the part to a scratch file and lets xmllint judge it by its exit code. The same file name
// is reused for every part, so `name` is what identifies the bad one in the failure message. A
// missing xmllint fails the test instead of skipping it.
void expect_well_formed(const std::string& name, const std::string& xml, const fs::path& dir) {
  auto xmllint = which("xmllint");
  if (!xmllint) {
    ADD_FAILURE() << "xmllint (libxml2-utils) is needed by this test and is missing";
    return;
  }
  const auto file = dir / "part.xml";
  write_file(file, xml);
  auto r = run_process({*xmllint, "--noout", "--nonet", file.string()});
  EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
}

// Two lines at different rates plus a withholding, giving the figures checked below. The base is 3
// x 100 + 680 = 980.00 and the VAT is 30.00 + 142.80 = 172.80. The 15 % withholding is 147.00, so
// the total is 980.00 + 172.80 - 147.00 = 1005.80. The first description contains markup
// characters, to test escaping.
Invoice mixed_invoice(const fs::path& logo) {
  InvoiceFields f =
      document_invoice({{"Reparación <urgente> & piezas", 3, 100.0, 10.0}, {"Mano de obra", 1, 680.0, 21.0}});
  f.irpf_rate = 15;
  f.logo_path = logo.string();
  return Invoice(f);
}

}  // namespace

TEST(InvoiceDocx, PackageAndDocument) {
  ScopedAppDataDir settings;
  write_file(settings.settings_file(), R"({"verifactu_mode": "production"})");
  TempDir dir;
  write_png(dir / "logo.png", 40, 20, 2, std::vector<unsigned char>(40 * 20 * 3, 90));
  const Invoice invoice = mixed_invoice(dir / "logo.png");
  // The QR service and the document settings read the same store, so both see the "production"
  // mode that makes the mark appear.
  const auto store = std::make_shared<const SecureConfig>("secure_config.json", nullptr);
  DocumentService service(std::make_shared<QrService>(false, setting_reader(store, "verifactu_mode")), nullptr,
                          DocumentSettings::of(store));
  const auto out = dir / "invoice.docx";
  write_file(out, "old content");  // replaced
  // English is requested, yet the checks below expect Spanish labels such as "EMISOR". They pin
  // that these DOCX texts do not follow the language argument.
  service.generate_docx(invoice, out.string(), "en");

  auto parts = unzip(out);
  for (const char* name : {"[Content_Types].xml", "_rels/.rels", "word/document.xml", "word/styles.xml",
                           "word/_rels/document.xml.rels", "word/media/image1.png", "word/media/image2.png"})
    EXPECT_TRUE(parts.count(name)) << name;
  // Only the XML parts go through xmllint; the two pictures are skipped by their extension.
  for (const auto& [name, data] : parts)
    if (name.ends_with(".xml") || name.ends_with(".rels")) expect_well_formed(name, data, dir.path());
  EXPECT_NE(
      parts["[Content_Types].xml"].find(
          R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"),
      std::string::npos);
  EXPECT_NE(parts["[Content_Types].xml"].find(R"(<Default Extension="png" ContentType="image/png"/>)"),
            std::string::npos);
  EXPECT_NE(parts["_rels/.rels"].find(R"(Target="word/document.xml")"), std::string::npos);
  EXPECT_NE(parts["word/styles.xml"].find(R"(<w:name w:val="Table Grid"/>)"), std::string::npos);

  Markup m(parts["word/document.xml"]);
  // Stops here if the document did not parse, since every check after this one queries the tree.
  ASSERT_TRUE(m.ok());
  // Every picture points at a relationship that names a stored part.
  for (const auto& id : m.values("//a:blip/@r:embed")) {
    const auto& rels = parts["word/_rels/document.xml.rels"];
    auto at = rels.find("Id=\"" + id + "\"");
    ASSERT_NE(at, std::string::npos) << id;
    // The search starts at the matching Id, so it finds the Target that follows it in the same
    // relationship. Adding 8 skips the text Target=" itself, and the value ends at the next quote.
    // Targets are relative to the word folder, so "media/image1.png" is looked up as
    // "word/media/image1.png".
    auto target = rels.substr(rels.find("Target=\"", at) + 8);
    EXPECT_TRUE(parts.count("word/" + target.substr(0, target.find('"')))) << id;
  }
  // Page margins are in twentieths of a point, 1440 to the inch: 576 is 0.4 inch and 720 is 0.5
  // inch.
  EXPECT_EQ(m.values("//w:sectPr/w:pgMar/@w:top"), std::vector<std::string>{"576"});
  EXPECT_EQ(m.values("//w:sectPr/w:pgMar/@w:left"), std::vector<std::string>{"720"});
  // Seven tables in the body and the tax table inside the totals.
  EXPECT_EQ(m.count("/w:document/w:body/w:tbl"), 7u);
  EXPECT_EQ(m.count("/w:document/w:body/w:tbl[7]//w:tc/w:tbl"), 1u);
  // A cell with a nested table ends with a paragraph.
  EXPECT_EQ(m.count("//w:tc[w:tbl][not(*[last()][self::w:p])]"), 0u);
  // The columns of every body table add up to 7.3 inches.
  for (int t = 1; t <= 7; ++t) {
    long sum = 0;
    for (const auto& w : m.values("/w:document/w:body/w:tbl[" + std::to_string(t) + "]/w:tblGrid/w:gridCol/@w:w"))
      sum += std::stol(w);
    // 7.3 inches x 1440 = 10512. The sum must be exact, so a change to one column width has to be
    // balanced by another in the same table.
    EXPECT_EQ(sum, 10512) << "table " << t;
  }

  // "QR tributario:" above the QR code, the mark below it, logo on the right.
  const std::string top = "/w:document/w:body/w:tbl[1]";
  EXPECT_EQ(m.text(top + "//w:tc[1]/w:p[1]//w:t"), "QR tributario:");
  EXPECT_EQ(m.count(top + "//w:tc[1]/w:p[2]//w:drawing"), 1u);
  // Together with the check above, this shows that the cell's only picture is the one in its
  // second paragraph.
  EXPECT_EQ(m.count(top + "//w:tc[1]//w:drawing"), 1u);
  EXPECT_EQ(m.text(top + "//w:tc[1]/w:p[3]//w:t"), "VERI*FACTU");
  EXPECT_EQ(m.count(top + "//w:tc[1]/w:p[3]//w:rPr/w:b"), 1u);
  // Font sizes are in half-points, so 24 means 12 pt. Comparing the whole vector also proves that
  // the paragraph sets a size exactly once.
  EXPECT_EQ(m.values(top + "//w:tc[1]/w:p[3]//w:sz/@w:val"), std::vector<std::string>{"24"});
  EXPECT_EQ(m.values(top + "//w:tc[2]/w:p/w:pPr/w:jc/@w:val"), std::vector<std::string>{"right"});
  EXPECT_EQ(m.count(top + "//w:tc[2]//w:drawing"), 1u);

  // Issuer box with its borders, heading on grey, recipient.
  const std::string emisor = "/w:document/w:body/w:tbl[2]//w:tc";
  EXPECT_EQ(m.text(emisor + "/w:p[1]//w:t"), "EMISOR");
  EXPECT_EQ(m.text(emisor + "/w:p[3]//w:t"), "Nombre y apellidos: Taller Ruiz");
  // Border widths are in eighths of a point, so 12 is a line of 1.5 pt.
  EXPECT_EQ(m.values(emisor + "/w:tcPr/w:tcBorders/w:bottom/@w:sz"), std::vector<std::string>{"12"});
  const std::string header = "/w:document/w:body/w:tbl[3]";
  EXPECT_EQ(m.count(header + "//w:tc/w:tcPr/w:shd[@w:fill='D9D9D9']"), 4u);
  EXPECT_EQ(m.text(header + "/w:tr[1]/w:tc[1]//w:t"), "Factura Ordinaria");
  EXPECT_EQ(m.text(header + "/w:tr[1]/w:tc[2]//w:t"), "Fecha de operación: 05/03/2025");
  EXPECT_EQ(m.text(header + "/w:tr[2]/w:tc[1]//w:t"), "Nº Serie - Factura: A-7");
  // Selects body paragraphs outside tables that contain a bold run. The equality also means that
  // no other such paragraph has bold text.
  EXPECT_EQ(m.text("/w:document/w:body/w:p[w:r/w:rPr/w:b]//w:t"), "DESTINATARIO");
  EXPECT_EQ(m.text("/w:document/w:body/w:tbl[4]//w:tc/w:p[1]//w:t"), "NIF: 12345678Z");
  EXPECT_EQ(m.text("/w:document/w:body/w:tbl[5]//w:t"), "Régimen de aplicación: Operación de régimen general.");

  // Lines.
  const std::string items = "/w:document/w:body/w:tbl[6]";
  EXPECT_EQ(m.values(items + "/w:tblPr/w:tblStyle/@w:val"), std::vector<std::string>{"TableGrid"});
  EXPECT_EQ(m.values(items + "/w:tblPr/w:tblLayout/@w:type"), std::vector<std::string>{"fixed"});
  // The heading of the fourth column is split over two lines by a single break.
  EXPECT_EQ(m.count(items + "/w:tr[1]/w:tc[4]//w:br"), 1u);
  // The cells read description, rate, quantity, unit price and line amount. The description comes
  // back with its plain < and & because the parser has undone the escaping.
  EXPECT_EQ(m.text(items + "/w:tr[2]//w:t"), "Reparación <urgente> & piezas10 %3.00100.00 €300.00 €");
  EXPECT_EQ(m.text(items + "/w:tr[3]//w:t"), "Mano de obra21 %1.00680.00 €680.00 €");

  // Taxes: one row per rate; amounts with their blanks; the net total twice.
  const std::string taxes = "/w:document/w:body/w:tbl[7]//w:tc/w:tbl";
  EXPECT_EQ(m.text(taxes + "/w:tr[2]//w:t"), "300.00 €IVA (10 %)30.00 €");
  EXPECT_EQ(m.text(taxes + "/w:tr[3]//w:t"), "680.00 €IVA (21 %)142.80 €");
  const std::string amounts = "/w:document/w:body/w:tbl[7]/w:tr/w:tc[2]";
  // The label and the amount are separated by literal blanks inside the text. Their number differs
  // between labels, 30 or 32, and the test pins it exactly.
  EXPECT_EQ(m.text(amounts + "/w:p[2]//w:t"), "Base Imponible" + std::string(30, ' ') + "980.00 €");
  EXPECT_EQ(m.text(amounts + "/w:p[4]//w:t"), "Total factura" + std::string(32, ' ') + "1005.80 €");
  EXPECT_EQ(m.text(amounts + "/w:p[5]//w:t"), "Total a pagar" + std::string(30, ' ') + "1005.80 €");
  EXPECT_EQ(m.count(amounts + "/w:tcPr/w:shd"), 1u);

  // The data protection notice must stay the last paragraph of the body, and it carries the
  // issuer's name, NIF and address.
  const std::string gdpr = m.text("/w:document/w:body/w:p[last()]//w:t");
  EXPECT_NE(gdpr.find("responsable del tratamiento, Taller Ruiz, con NIF B12345674, con la finalidad"),
            std::string::npos);
  EXPECT_NE(gdpr.find("por escrito a Calle Mayor 1, Madrid del contacto"), std::string::npos);
  EXPECT_EQ(m.values("/w:document/w:body/w:p[last()]//w:sz/@w:val"), std::vector<std::string>{"14"});
}

TEST(InvoiceDocx, OptionalPartsAndFailures) {
  ScopedAppDataDir settings;
  write_file(settings.settings_file(), R"({"verifactu_mode": "local_compliance"})");
  TempDir dir;
  // The file exists but holds no image data. The document must still be produced, just without a
  // logo.
  write_file(dir / "logo.png", "not a picture");

  struct Case {
    const char* name;
    bool qr;
    std::string logo;
    // The expected QR count serves twice below, for the picture and for its caption, because one
    // must not appear without the other.
    size_t qr_pictures, logo_pictures;
  } cases[] = {
      {"no QR service, unreadable logo", false, (dir / "logo.png").string(), 0, 0},
      {"QR without mark, missing logo", true, (dir / "none.png").string(), 1, 0},
  };
  for (const auto& c : cases) {
    InvoiceFields f = document_invoice({});
    f.logo_path = c.logo;
    // A null QR service is allowed and simply leaves the code out.
    DocumentService service(c.qr ? std::make_shared<QrService>() : nullptr);
    const auto out = dir / "x.docx";
    service.generate_docx(Invoice(f), out.string());
    auto parts = unzip(out);
    Markup m(parts["word/document.xml"]);
    EXPECT_EQ(m.count("/w:document/w:body/w:tbl[1]//w:tc[1]//w:drawing"), c.qr_pictures) << c.name;
    EXPECT_EQ(m.count("/w:document/w:body/w:tbl[1]//w:tc[1]//w:t[.='VERI*FACTU']"), 0u) << c.name;  // no mark
    // The caption goes with the code only.
    EXPECT_EQ(m.count("/w:document/w:body/w:tbl[1]//w:tc[1]//w:t[.='QR tributario:']"), c.qr_pictures) << c.name;
    EXPECT_EQ(m.count("/w:document/w:body/w:tbl[1]//w:tc[2]//w:drawing"), c.logo_pictures) << c.name;
    // No lines: only the heading row, and one tax row at 21 % of zeros.
    EXPECT_EQ(m.count("/w:document/w:body/w:tbl[6]/w:tr"), 1u) << c.name;
    EXPECT_EQ(m.text("/w:document/w:body/w:tbl[7]//w:tc/w:tbl/w:tr[2]//w:t"), "0.00 €IVA (21 %)0.00 €") << c.name;
  }

  // Generating into a folder that does not exist throws; the service does not create the parent
  // folder.
  DocumentService service;
  const auto missing = dir / "no-such-folder" / "x.docx";
  EXPECT_ANY_THROW(service.generate_docx(document_invoice(), missing.string()));
  EXPECT_FALSE(fs::exists(missing));
}

TEST(InvoiceDocx, CellFormattingMarkup) {
  docx::Document doc;
  docx::Table t = doc.add_table(1, 2);
  DocumentService::set_cell_border(t.cell(0, 0), "FF0000", "8", "double");
  // A paragraph is passed here, and the shading lands on the cell that contains it.
  DocumentService::set_cell_background(t.cell(0, 1).paragraphs().front(), "ABCDEF");
  // Given the w:tc itself or an element inside it, the same cell is shaded.
  DocumentService::set_cell_background(t.cell(0, 0).element(), "111111");
  const std::string xml = doc.document_xml();
  // The string fixes the order inside w:tcPr as well as the values. Borders come before shading,
  // and the sides run top, left, bottom, right, the order that the WordprocessingML schema
  // prescribes.
  EXPECT_NE(
      xml.find(
          R"(<w:tcBorders><w:top w:val="double" w:sz="8" w:color="FF0000"/><w:left w:val="double" w:sz="8" w:color="FF0000"/><w:bottom w:val="double" w:sz="8" w:color="FF0000"/><w:right w:val="double" w:sz="8" w:color="FF0000"/></w:tcBorders><w:shd w:fill="111111"/></w:tcPr>)"),
      std::string::npos)
      << xml;
  EXPECT_NE(xml.find(R"(<w:shd w:fill="ABCDEF"/></w:tcPr>)"), std::string::npos) << xml;
}

TEST(InvoiceDocx, OpensInLibreOffice) {
  auto soffice = find_libreoffice();
  NUBELIA_NEEDS(soffice, "LibreOffice (soffice)", "scripts/install-deps.sh installs libreoffice-writer-nogui");
  TempDir dir;
  const ScopedHome home(dir / "home");  // LibreOffice's profile stays in the test's folder
  DocumentService service(std::make_shared<QrService>());
  service.generate_docx(document_invoice(), (dir / "invoice.docx").string());
  const auto ok_outcome = service.convert_docx_to_pdf((dir / "invoice.docx").string(), (dir / "invoice.pdf").string());
  const bool ok = ok_outcome.ok();
  const std::string message = ok_outcome.message();
  ASSERT_TRUE(ok) << message;
  auto pdftotext = which("pdftotext");
  ASSERT_TRUE(pdftotext) << "pdftotext (poppler-utils) is needed by this test and is missing";
  // The "-" sends the extracted text to standard output, where run_process captures it. Finding
  // the issuer heading shows that the converted PDF holds the invoice's text and is not an empty
  // page.
  auto text = run_process({*pdftotext, (dir / "invoice.pdf").string(), "-"});
  EXPECT_NE(text.out.find("EMISOR"), std::string::npos);
}
