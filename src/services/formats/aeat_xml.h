#pragma once
// AEAT document conventions shared by every VERI*FACTU builder: the fixed namespaces and
// their prefixes, small libxml2 tree helpers, safe parsing of record texts, and the one
// printer that turns a built tree into the text the builders return.
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nubelia {

// AEAT publishes its schemas under this folder; each target namespace is folder + file name.
inline constexpr std::string_view kAeatSchemaFolder =
    "https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/aeat/tike/cont/ws/";

inline const std::string kNsSoapenv = "http://schemas.xmlsoap.org/soap/envelope/";
inline const std::string kNsSum = std::string(kAeatSchemaFolder) + "SuministroLR.xsd";
inline const std::string kNsSum1 = std::string(kAeatSchemaFolder) + "SuministroInformacion.xsd";
// The same value, for the signer that looks up RegistroAlta elements in printed text.
inline const std::string kNsSum1Text = kNsSum1;

struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

// A prefix and the namespace it stands for.
using NsBinding = std::pair<std::string, std::string>;

// A new document whose root `prefix:name` declares exactly `namespaces`, in the order given
// (the root's own prefix must be among them).
XmlDocPtr new_document(const std::vector<NsBinding>& namespaces, const std::string& prefix, const std::string& name);

// Appends an empty element `prefix:name` to `parent`; the prefix must be declared above it.
xmlNodePtr append_element(xmlNodePtr parent, const std::string& prefix, const std::string& name);

// Appends `prefix:name` holding `text` (stored as is; escaping happens when printed).
// Throws InvalidValueError for text that is not UTF-8 or holds a character XML 1.0 cannot
// carry (control characters other than tab, line feed and carriage return).
xmlNodePtr append_text_element(xmlNodePtr parent, const std::string& prefix, const std::string& name,
                               const std::string& text);

// "S" or "N", AEAT's yes and no.
inline const char* aeat_flag(bool yes) { return yes ? "S" : "N"; }

// Prints a built document from its root: the declaration line, two-space indentation,
// one element per line, text-only elements on one line, empty elements as "<x/>",
// carriage returns read back as line feeds, a line feed after every line.
std::string prettify_xml(xmlNodePtr root);

// Parses a document text with no network access and no entity expansion; white space
// between elements is kept. Throws InvalidValueError carrying the parser's message.
XmlDocPtr parse_xml_text(std::string_view text);

// Local name and namespace test of an element node.
bool is_element(const xmlNode* node, const std::string& ns, const char* local_name);

// The element children of a node, in document order.
std::vector<xmlNodePtr> child_elements(xmlNodePtr node);

// The text content of a node ("" when none).
std::string node_text(const xmlNode* node);

}  // namespace nubelia
