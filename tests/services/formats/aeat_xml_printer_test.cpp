// The AEAT document printer and tree helpers.
#include <gtest/gtest.h>

#include "services/formats/aeat_xml.h"
#include "support/test_support.h"
#include "utils/errors.h"

using namespace nubelia;

namespace {

// The declarations are printed on the root element in this order, so reordering the list changes
// the text expected below.
const std::vector<NsBinding> kSoap = {{"soapenv", kNsSoapenv}, {"sum", kNsSum}, {"sum1", kNsSum1}};

TEST(AeatXmlPrinter, PrintsDeclarationIndentationAndEmptyElements) {
  // The document owns the tree, so the node pointers below stay valid only while doc lives.
  XmlDocPtr doc = new_document(kSoap, "soapenv", "Envelope");
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  append_element(root, "soapenv", "Header");
  xmlNodePtr body = append_element(root, "soapenv", "Body");
  xmlNodePtr reg = append_element(body, "sum", "RegFactuSistemaFacturacion");
  // Empty text must print as a self-closing element, just like Header, which was given no text at
  // all.
  append_text_element(reg, "sum1", "NombreRazon", "");
  append_text_element(reg, "sum1", "NIF", "B12345678");

  EXPECT_EQ(prettify_xml(root),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:sum=\"" +
                kNsSum + "\" xmlns:sum1=\"" + kNsSum1 +
                "\">\n"
                "  <soapenv:Header/>\n"
                "  <soapenv:Body>\n"
                "    <sum:RegFactuSistemaFacturacion>\n"
                "      <sum1:NombreRazon/>\n"
                "      <sum1:NIF>B12345678</sum1:NIF>\n"
                "    </sum:RegFactuSistemaFacturacion>\n"
                "  </soapenv:Body>\n"
                "</soapenv:Envelope>\n");
}

// Double quotes are escaped even in element text, apostrophes are not, and letters beyond ASCII
// stay as they are. A lone CR and a CR LF pair each become one LF, while a tab is kept.
TEST(AeatXmlPrinter, EscapesTextTheFixedWay) {
  struct Case {
    std::string text;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"A&B \"x\" <y> it's", "A&amp;B &quot;x&quot; &lt;y&gt; it's"},
      {"Año ñandú €", "Año ñandú €"},
      {"{\"k\": \"v\"}", "{&quot;k&quot;: &quot;v&quot;}"},
      {"a\rb\r\nc\td", "a\nb\nc\td"},
  };
  for (const auto& c : cases) {
    XmlDocPtr doc = new_document({{"sum1", kNsSum1}}, "sum1", "RegistroEvento");
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    append_text_element(root, "sum1", "DetalleEvento", c.text);
    EXPECT_NE(prettify_xml(root).find("  <sum1:DetalleEvento>" + c.printed + "</sum1:DetalleEvento>\n"),
              std::string::npos)
        << c.text;
  }
}

TEST(AeatXmlPrinter, RefusesTextXmlCannotCarry) {
  XmlDocPtr doc = new_document({{"sum1", kNsSum1}}, "sum1", "RegistroEvento");
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  // The first literal is split because a hex escape takes in all the hex digits that follow, and b
  // is one. The other two are bytes that are not valid UTF-8 and a vertical tab, which XML 1.0
  // forbids.
  for (const std::string& bad : {std::string("a\x01"
                                             "b"),
                                 std::string("\xff\xfe"), std::string("a\x0b")}) {
    EXPECT_THROW(append_text_element(root, "sum1", "Huella", bad), InvalidValueError);
  }
}

TEST(AeatXmlPrinter, ParsingRefusesBrokenTextAndExpandsNoExternalEntity) {
  EXPECT_THROW(parse_xml_text("<a><b></a>"), InvalidValueError);
  test::TempDir dir;
  test::write_file(dir / "secret.txt", "do-not-read");
  // The entity points at a file that really exists, so its text staying out shows that the
  // reference was not followed, not that the file was missing. The parse itself must succeed.
  XmlDocPtr doc =
      parse_xml_text("<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + (dir / "secret.txt").string() + "\">]><a>&e;</a>");
  EXPECT_EQ(node_text(xmlDocGetRootElement(doc.get())).find("do-not-read"), std::string::npos);
  XmlDocPtr spaced = parse_xml_text("<a>\n  <b/>\n</a>");
  // Blank text between elements is kept: a newline and two spaces before b, and a newline after
  // it.
  EXPECT_EQ(node_text(xmlDocGetRootElement(spaced.get())), "\n  \n");
}

}  // namespace
