/*
 * Builds, prints and parses XML trees on libxml2. Builders start from a root that declares the
 * namespaces, then append elements whose prefix is looked up from the parent. Text is checked as
 * it enters the tree and escaped only when printed. The printer walks the tree recursively, using
 * the same child and text helpers offered to callers. Both parsing entry points share one routine
 * and differ in whether a DOCTYPE is refused and which exceptions they throw.
 */
#include "services/formats/aeat_xml.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <new>

#include "utils/errors.h"

namespace nubelia {
namespace {

// libxml2 must set up its globals once before threads use it.
void ensure_libxml() {
  // A function-local static is initialised once even if several threads arrive together; the comma
  // expression turns the void call into a bool.
  static const bool ready = (xmlInitParser(), true);
  (void)ready;
}

// The result points into `s`, so it lasts only as long as that string stays alive and unchanged.
const xmlChar* xml_chars(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// The search climbs from `node` through its ancestors, so a prefix declared on the root is found
// from elements attached below it.
xmlNsPtr find_ns(xmlNodePtr node, const std::string& prefix) {
  xmlNsPtr ns = xmlSearchNs(node->doc, node, xml_chars(prefix));
  if (ns == nullptr) throw std::logic_error("XML prefix not declared: " + prefix);
  return ns;
}

// Decodes one UTF-8 sequence at `i`; returns the code point or -1 when malformed.
long next_code_point(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int extra;
  long cp;
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte gives the number of continuation bytes and the top bits; each continuation byte
  // adds six. For C3 B1: 0xC3 & 0x1F = 3, then (3 << 6) | 0x31 = 0xF1.
  if ((c & 0xE0) == 0xC0) {
    extra = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3;
    cp = c & 0x07;
  } else
    return -1;
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= s.size()) return -1;
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Indexed by `extra`, this refuses overlong forms: C0 AF decodes to 0x2F, below the 0x80 a
  // two-byte sequence must reach. Surrogates and values past 0x10FFFF are refused too.
  static const long min_value[] = {0, 0x80, 0x800, 0x10000};
  if (cp < min_value[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  // `i` moves only on success, so a caller must stop at -1 or it would read the same byte again.
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

bool xml_char_allowed(long cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Empty text passes. A NUL byte is refused, so text that passes is not cut short when handed on as
// a C string.
void check_text(const std::string& text, const std::string& element) {
  for (size_t i = 0; i < text.size();) {
    long cp = next_code_point(text, i);
    if (cp < 0) throw InvalidValueError("The text of " + element + " is not valid UTF-8");
    if (!xml_char_allowed(cp)) {
      throw InvalidValueError("The text of " + element + " holds a character that XML cannot carry");
    }
  }
}

// Escaping of the printer: & < > and the double quote; everything else as itself.
// Carriage returns become line feeds, as a parser reading the text back would see them.
void append_escaped(std::string& out, const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r':
        out += '\n';
        // Skips the line feed of a CR LF pair, so "a\r\nb" gives one line break, not two.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        break;
      default: out += c;
    }
  }
}

std::string qualified_name(const xmlNode* node) {
  std::string name;
  if (node->ns != nullptr && node->ns->prefix != nullptr) {
    name = reinterpret_cast<const char*>(node->ns->prefix);
    name += ':';
  }
  name += reinterpret_cast<const char*>(node->name);
  return name;
}

void print_element(std::string& out, xmlNodePtr node, int depth) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  const std::string name = qualified_name(node);
  out += indent;
  out += '<';
  out += name;
  // `nsDef` lists only the declarations made on this element, so descendants do not repeat them.
  // Those made above the printed root are not written.
  for (xmlNsPtr ns = node->nsDef; ns != nullptr; ns = ns->next) {
    out += " xmlns";
    if (ns->prefix != nullptr) {
      out += ':';
      out += reinterpret_cast<const char*>(ns->prefix);
    }
    out += "=\"";
    append_escaped(out, reinterpret_cast<const char*>(ns->href));
    out += '"';
  }
  for (xmlAttrPtr attr = node->properties; attr != nullptr; attr = attr->next) {
    out += ' ';
    // xmlAttr starts with the same fields as xmlNode up to `ns`, which is all that
    // `qualified_name` reads.
    out += qualified_name(reinterpret_cast<xmlNodePtr>(attr));
    out += "=\"";
    xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attr));
    append_escaped(out, value ? reinterpret_cast<const char*>(value) : "");
    xmlFree(value);
    out += '"';
  }
  // With child elements present, only they are printed, and text between them is dropped. A leaf
  // keeps its text on the tag's line, since added indentation would become part of the value.
  std::vector<xmlNodePtr> elements = child_elements(node);
  if (elements.empty()) {
    std::string text = node_text(node);
    if (text.empty()) {
      out += "/>\n";
    } else {
      out += '>';
      append_escaped(out, text);
      out += "</" + name + ">\n";
    }
    return;
  }
  out += ">\n";
  for (xmlNodePtr child : elements) print_element(out, child, depth + 1);
  out += indent + "</" + name + ">\n";
}

}  // namespace

XmlDocPtr new_document(const std::vector<NsBinding>& namespaces, const std::string& prefix, const std::string& name) {
  ensure_libxml();
  XmlDocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  xmlNodePtr root = xmlNewDocNode(doc.get(), nullptr, xml_chars(name), nullptr);
  xmlDocSetRootElement(doc.get(), root);
  // The declarations must exist on the root before `find_ns` can resolve the root's own prefix.
  for (const auto& [p, uri] : namespaces) xmlNewNs(root, xml_chars(uri), xml_chars(p));
  xmlSetNs(root, find_ns(root, prefix));
  return doc;
}

// The prefix is resolved from the parent because the new node is not linked yet; an undeclared one
// throws before the node is created. The returned node belongs to the tree.
xmlNodePtr append_element(xmlNodePtr parent, const std::string& prefix, const std::string& name) {
  xmlNodePtr node = xmlNewDocNode(parent->doc, find_ns(parent, prefix), xml_chars(name), nullptr);
  return xmlAddChild(parent, node);
}

xmlNodePtr append_text_element(xmlNodePtr parent, const std::string& prefix, const std::string& name,
                               const std::string& text) {
  // Checked before the element is appended, so refused text leaves the tree unchanged.
  check_text(text, name);
  xmlNodePtr node = append_element(parent, prefix, name);
  // This call takes raw text: an "&" is stored as itself and becomes "&amp;" only in
  // `append_escaped`.
  if (!text.empty()) xmlNodeAddContentLen(node, xml_chars(text), static_cast<int>(text.size()));
  return node;
}

std::string prettify_xml(xmlNodePtr root) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  print_element(out, root, 0);
  return out;
}

namespace {

// Stops the parse at a document type declaration, before its internal subset (entity
// declarations) is read; the parse then ends with XML_ERR_USER_STOP.
void stop_at_doctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

// One parse with no network, no DTD loading and no entity substitution. Returns the
// document, or null with the parser's message in `message`; `doctype_seen` tells a
// refused declaration from a malformed text.
XmlDocPtr parse_document(std::string_view text, bool refuse_doctype, std::string& message, bool& doctype_seen) {
  ensure_libxml();
  // The parser takes the length as an int, so a larger size would not survive the cast below.
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    message = "document too large";
    return nullptr;
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) throw std::bad_alloc();
  // Replaces the handler in this context only; other parses keep theirs.
  if (refuse_doctype) ctxt->sax->internalSubset = stop_at_doctype;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                                    XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
  doctype_seen = refuse_doctype && ctxt->errNo == XML_ERR_USER_STOP;
  if (doc == nullptr || !ctxt->wellFormed || doctype_seen) {
    // The error belongs to the context, so its message is copied before the context is freed.
    const xmlError* err = xmlCtxtGetLastError(ctxt);
    message = err && err->message ? err->message : "not well-formed";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    if (doc) xmlFreeDoc(doc);
    doc = nullptr;
  }
  xmlFreeParserCtxt(ctxt);
  return XmlDocPtr(doc);
}

}  // namespace

XmlDocPtr parse_xml_text(std::string_view text) {
  std::string message;
  bool doctype_seen = false;
  XmlDocPtr doc = parse_document(text, false, message, doctype_seen);
  if (!doc) throw InvalidValueError("XML text could not be read: " + message);
  return doc;
}

XmlDocPtr parse_outside_xml(std::string_view text) {
  std::string message;
  bool doctype_seen = false;
  XmlDocPtr doc = parse_document(text, true, message, doctype_seen);
  // Tested first because a stopped parse also yields a null document and would otherwise be
  // reported as a syntax error.
  if (doctype_seen) throw XmlDoctypeError("the document declares a DOCTYPE, which is not accepted");
  if (!doc) throw XmlSyntaxError(message);
  return doc;
}

// Compares the namespace URI, not the prefix, so a document may choose its own prefixes. An
// element without a namespace does not match.
bool is_element(const xmlNode* node, const std::string& ns, const char* local_name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         ns == reinterpret_cast<const char*>(node->ns->href) &&
         xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(local_name));
}

// Direct children only, in document order; the pointers stay owned by the document.
std::vector<xmlNodePtr> child_elements(xmlNodePtr node) {
  std::vector<xmlNodePtr> out;
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  }
  return out;
}

// Includes the text of nested elements. libxml2 returns an allocated copy, which must be released
// with xmlFree.
std::string node_text(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

}  // namespace nubelia
