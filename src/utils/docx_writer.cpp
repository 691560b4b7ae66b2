/*
 * Builds a WordprocessingML document as a libxml2 tree and packs it into a zip. The Document sets
 * up the root, the namespaces and a body that ends in its section properties; paragraphs and
 * tables are then inserted before those. Run, Paragraph, Cell and Table work on nodes of that tree
 * through a document pointer, so they are of use only while the Document lives and their node has
 * not been removed. Picture bytes stay outside the tree, in the document's media list, and the
 * markup refers to them by relationship id. Saving turns the tree, the styles and the media into
 * parts whose names and ids must agree with each other.
 */
#include "utils/docx_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "utils/zip_writer.h"

namespace nubelia::docx {
namespace {

// Both the root's declaration and the later lookups (w_ns_of, the width read in add_row) go by
// this address, so they must share the constant.
constexpr const char* kWNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kRNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kWpNs = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr const char* kANs = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr const char* kPicNs = "http://schemas.openxmlformats.org/drawingml/2006/picture";

const xmlChar* xml_chars(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Lengths in the w: markup are in twentieths of a point, 1440 to the inch: 7.3 inches give 10512.
long twips(double inches) { return std::lround(inches * 1440.0); }
// Drawing sizes use a finer unit, 914400 to the inch: 1.5 inches give 1371600.
long emu(double inches) { return std::lround(inches * 914400.0); }

// Picture type and pixel size read from the file header.
struct PictureInfo {
  // Names the format for add_media and content_type_of; empty means that no known header was
  // found.
  std::string extension;
  long width = 0, height = 0;
};

// The casts keep bytes from 0x80 up from being sign-extended where char is signed. None of these
// readers checks bounds; picture_info does so before it calls them.
unsigned be16(const std::string& b, size_t at) {
  return (static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]);
}
unsigned long be32(const std::string& b, size_t at) {
  return (static_cast<unsigned long>(be16(b, at)) << 16) | be16(b, at + 2);
}
unsigned le16(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
// The step through int32_t keeps the sign on platforms with a 64-bit long: four 0xFF bytes give
// -1, not 4294967295.
long le32(const std::string& b, size_t at) {
  return static_cast<long>(static_cast<int32_t>(le16(b, at) | (static_cast<uint32_t>(le16(b, at + 2)) << 16)));
}

// Goes by the leading bytes, never by a file name. Each branch first asks for enough bytes to
// cover its fixed offsets: a PNG height ends at byte 23, hence 24.
PictureInfo picture_info(const std::string& b) {
  PictureInfo info;
  if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && b.compare(12, 4, "IHDR") == 0) {
    info = {"png", static_cast<long>(be32(b, 16)), static_cast<long>(be32(b, 20))};
  } else if (b.size() >= 10 && (b.compare(0, 6, "GIF87a") == 0 || b.compare(0, 6, "GIF89a") == 0)) {
    info = {"gif", static_cast<long>(le16(b, 6)), static_cast<long>(le16(b, 8))};
  } else if (b.size() >= 26 && b.compare(0, 2, "BM") == 0) {
    // A BMP whose rows run from top to bottom stores its height as a negative number, so the
    // magnitude is taken.
    info = {"bmp", std::labs(le32(b, 18)), std::labs(le32(b, 22))};
  } else if (b.size() >= 4 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8) {
    // Walk the segments to the first start-of-frame marker.
    size_t pos = 2;
    // The furthest byte read in one round is pos + 8, the low byte of the width, which this bound
    // covers.
    while (pos + 9 < b.size()) {
      if (static_cast<unsigned char>(b[pos]) != 0xFF) break;
      const unsigned marker = static_cast<unsigned char>(b[pos + 1]);
      // Extra 0xFF bytes may pad the space before a marker; moving on by one finds the real marker
      // byte.
      if (marker == 0xFF) {
        ++pos;
        continue;
      }
      const unsigned length = be16(b, pos + 2);
      // C4, C8 and CC lie inside the range but do not start a frame, so their segments are skipped
      // like the others.
      if ((marker >= 0xC0 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        // The frame header stores the height before the width, hence the larger offset for the
        // width.
        info = {"jpeg", static_cast<long>(be16(b, pos + 7)), static_cast<long>(be16(b, pos + 5))};
        break;
      }
      // The length counts its own two bytes but not the two of the marker: a segment at 2 with
      // length 16 is followed by the next one at 20.
      pos += 2 + length;
    }
  }
  // Also reached by a JPEG whose walk ended without a frame header, since the extension is then
  // still empty.
  if (info.extension.empty() || info.width <= 0 || info.height <= 0)
    throw std::runtime_error("Not a picture the document can hold");
  return info;
}

// Covers the four extensions picture_info yields, with bmp as the fall-through; a new format there
// needs its own line here.
const char* content_type_of(const std::string& extension) {
  if (extension == "png") return "image/png";
  if (extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  return "image/bmp";
}

// libxml2 allocates the buffer, so it is copied into the string and given back with xmlFree.
std::string dump(xmlDocPtr doc) {
  xmlChar* buf = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc, &buf, &size, "UTF-8");
  std::string out(reinterpret_cast<const char*>(buf), static_cast<size_t>(size));
  xmlFree(buf);
  return out;
}

// A style named through Table::set_style takes its look from the entry with that id here. Font
// sizes are in half-points, so 22 means 11 pt.
constexpr const char* kStylesXml = R"XML(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">
<w:docDefaults>
<w:rPrDefault><w:rPr><w:rFonts w:ascii="Liberation Sans" w:hAnsi="Liberation Sans" w:eastAsia="Liberation Sans" w:cs="Liberation Sans"/><w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="es-ES"/></w:rPr></w:rPrDefault>
<w:pPrDefault><w:pPr><w:spacing w:after="0" w:line="240" w:lineRule="auto"/></w:pPr></w:pPrDefault>
</w:docDefaults>
<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>
<w:style w:type="character" w:default="1" w:styleId="DefaultParagraphFont"><w:name w:val="Default Paragraph Font"/><w:uiPriority w:val="1"/><w:semiHidden/></w:style>
<w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/><w:semiHidden/><w:tblPr><w:tblInd w:w="0" w:type="dxa"/><w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:w="108" w:type="dxa"/><w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style>
<w:style w:type="table" w:styleId="TableGrid"><w:name w:val="Table Grid"/><w:basedOn w:val="TableNormal"/><w:tblPr><w:tblBorders><w:top w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:left w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:bottom w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:right w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:insideH w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:insideV w:val="single" w:sz="4" w:space="0" w:color="auto"/></w:tblBorders></w:tblPr></w:style>
</w:styles>
)XML";

// Where a reader enters the package: the target must stay the name under which save stores the
// main part.
constexpr const char* kRootRels = R"XML(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>
)XML";

}  // namespace

// ---- markup helpers ---------------------------------------------------------------------

namespace {

// Searches from the root rather than from the node at hand, so it also serves a node that is not
// linked into the tree yet.
xmlNsPtr w_ns_of(xmlDocPtr doc) { return xmlSearchNsByHref(doc, xmlDocGetRootElement(doc), xml_chars(kWNs)); }

// A new, not yet placed `w:<name>` element of the document.
xmlNodePtr w_element(Document& doc, const char* name) {
  // The caller has to link the node: xmlFreeDoc frees only what hangs in the tree.
  return xmlNewDocNode(doc.xml(), doc.w_ns(), xml_chars(name), nullptr);
}

}  // namespace

// Places the element last, so the order of calls becomes the order of elements in the file.
xmlNodePtr append_w_element(xmlNodePtr parent, const char* name) {
  return xmlNewChild(parent, w_ns_of(parent->doc), xml_chars(name), nullptr);
}

// Overwrites an attribute of that name instead of adding a second one, which is why margins, sizes
// and widths can be set again.
void set_w_attribute(xmlNodePtr node, const char* name, const std::string& value) {
  xmlSetNsProp(node, w_ns_of(node->doc), xml_chars(name), xml_chars(value.c_str()));
}

// The local name without its prefix: "p" for w:p. A null node gives an empty string, so callers
// can compare without a check.
std::string tag_of(xmlNodePtr node) { return node && node->name ? reinterpret_cast<const char*>(node->name) : ""; }

// `first` matters only when the child has to be made; one that exists is returned where it stands.
// Property elements pass true because the schema wants them ahead of the content.
xmlNodePtr get_or_add_child(xmlNodePtr parent, const char* name, bool first) {
  for (xmlNodePtr c = parent->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && tag_of(c) == name) return c;
  xmlNodePtr child = xmlNewDocNode(parent->doc, w_ns_of(parent->doc), xml_chars(name), nullptr);
  // An empty parent has no sibling to insert before, so it takes the plain append below.
  if (first && parent->children) return xmlAddPrevSibling(parent->children, child);
  return xmlAddChild(parent, child);
}

namespace {

// Looks at direct children only, in document order, so the rows of a table nested in a cell are
// not mixed with those of the outer one. The result is a snapshot that later insertions do not
// change.
std::vector<xmlNodePtr> children_named(xmlNodePtr parent, const char* name) {
  std::vector<xmlNodePtr> out;
  for (xmlNodePtr c = parent->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && tag_of(c) == name) out.push_back(c);
  return out;
}

// Text into a run: w:t pieces (blanks kept) with w:br between lines.
void fill_run(Document& doc, xmlNodePtr r, const std::string& text) {
  // Empty pieces make no w:t: "a\n\nb" becomes t, br, br, t, and a trailing line break ends the
  // run with a br.
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string piece = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!piece.empty()) {
      xmlNodePtr t = xmlNewDocNode(doc.xml(), doc.w_ns(), xml_chars("t"), nullptr);
      // Takes raw text, so characters such as & and < need no escaping by the caller; they are
      // escaped when the tree is written.
      xmlNodeAddContent(t, xml_chars(piece.c_str()));
      xmlNodeSetSpacePreserve(t, 1);
      xmlAddChild(r, t);
    }
    if (nl == std::string::npos) break;
    xmlAddChild(r, w_element(doc, "br"));
    start = nl + 1;
  }
}

// Frees the removed nodes with all they contain, so a Run, Paragraph or Table that points into
// them must not be used afterwards.
void remove_children_except(xmlNodePtr parent, const char* keep) {
  for (xmlNodePtr c = parent->children; c;) {
    // Read before the node is freed, since its own link is gone after that.
    xmlNodePtr next = c->next;
    if (!(c->type == XML_ELEMENT_NODE && tag_of(c) == keep)) {
      // xmlFreeNode does not take the node out of its parent's list, so it is unlinked first.
      xmlUnlinkNode(c);
      xmlFreeNode(c);
    }
    c = next;
  }
}

}  // namespace

// ---- runs and paragraphs --------------------------------------------------------------------

xmlNodePtr Run::properties() { return get_or_add_child(r_, "rPr", true); }

// Calling it again finds the w:b already there and adds nothing.
Run& Run::bold() {
  xmlNodePtr rpr = properties();
  // w:b comes before w:sz in the run properties.
  if (children_named(rpr, "b").empty()) {
    xmlNodePtr b = w_element(*doc_, "b");
    if (rpr->children)
      xmlAddPrevSibling(rpr->children, b);
    else
      xmlAddChild(rpr, b);
  }
  return *this;
}

// The size is stored in half-points, rounded to the nearest: 10.5 gives 21, and 10.3 gives 21 as
// well.
Run& Run::size_pt(double points) {
  xmlNodePtr rpr = properties();
  const std::string half_points = std::to_string(std::lround(points * 2));
  set_w_attribute(get_or_add_child(rpr, "sz"), "val", half_points);
  // Complex scripts take their size from this second element, so both are kept equal.
  set_w_attribute(get_or_add_child(rpr, "szCs"), "val", half_points);
  return *this;
}

// Each call appends a new run. Empty text leaves the run without content, which is what
// add_picture needs to hang its drawing in.
Run Paragraph::add_run(const std::string& text) {
  xmlNodePtr r = xmlAddChild(p_, w_element(*doc_, "r"));
  fill_run(*doc_, r, text);
  return Run(doc_, r);
}

// The value is written as given, so it must be a word that w:jc knows, such as "center".
void Paragraph::set_alignment(const std::string& value) {
  xmlNodePtr ppr = get_or_add_child(p_, "pPr", true);
  set_w_attribute(get_or_add_child(ppr, "jc"), "val", value);
}

// Keeping w:pPr lets the alignment outlive the change of text; runs handed out earlier are freed.
void Paragraph::set_text(const std::string& text) {
  remove_children_except(p_, "pPr");
  add_run(text);
}

Run Paragraph::add_picture(const std::string& bytes, double width_inches) {
  // Comes first because it throws on bytes it does not recognise: at this point neither the media
  // list nor the tree has been touched.
  const PictureInfo info = picture_info(bytes);
  const std::string rel = doc_->add_media(bytes, info.extension);
  // One counter serves the whole document, so that no two drawings added here share an id.
  const int id = doc_->next_picture_id_++;
  const long cx = emu(width_inches);
  // The height follows from the pixel proportions: 600 by 300 pixels at 2 inches wide give cx
  // 1828800 and cy 914400.
  const long cy = std::lround(static_cast<double>(cx) * info.height / info.width);
  const std::string name = "Picture " + std::to_string(id);

  Run run = add_run();
  xmlNodePtr drawing = xmlNewChild(run.element(), doc_->w_, xml_chars("drawing"), nullptr);
  xmlNodePtr inl = xmlNewChild(drawing, doc_->wp_, xml_chars("inline"), nullptr);
  // Attributes of the drawing markup carry no namespace prefix, hence xmlNewProp here instead of
  // set_w_attribute.
  for (const char* d : {"distT", "distB", "distL", "distR"}) xmlNewProp(inl, xml_chars(d), xml_chars("0"));
  // The size is written twice, here for the space taken in the line and in a:ext for the shape
  // itself; both use the same cx and cy.
  xmlNodePtr extent = xmlNewChild(inl, doc_->wp_, xml_chars("extent"), nullptr);
  xmlNewProp(extent, xml_chars("cx"), xml_chars(std::to_string(cx).c_str()));
  xmlNewProp(extent, xml_chars("cy"), xml_chars(std::to_string(cy).c_str()));
  xmlNodePtr doc_pr = xmlNewChild(inl, doc_->wp_, xml_chars("docPr"), nullptr);
  xmlNewProp(doc_pr, xml_chars("id"), xml_chars(std::to_string(id).c_str()));
  xmlNewProp(doc_pr, xml_chars("name"), xml_chars(name.c_str()));
  xmlNodePtr frame = xmlNewChild(inl, doc_->wp_, xml_chars("cNvGraphicFramePr"), nullptr);
  xmlNewProp(xmlNewChild(frame, doc_->a_, xml_chars("graphicFrameLocks"), nullptr), xml_chars("noChangeAspect"),
             xml_chars("1"));
  xmlNodePtr graphic = xmlNewChild(inl, doc_->a_, xml_chars("graphic"), nullptr);
  xmlNodePtr data = xmlNewChild(graphic, doc_->a_, xml_chars("graphicData"), nullptr);
  // Tells the reader which kind of content follows, so it has to be the namespace of the pic
  // element below.
  xmlNewProp(data, xml_chars("uri"), xml_chars(kPicNs));
  xmlNodePtr pic = xmlNewChild(data, doc_->pic_, xml_chars("pic"), nullptr);
  xmlNodePtr nv = xmlNewChild(pic, doc_->pic_, xml_chars("nvPicPr"), nullptr);
  xmlNodePtr cnv = xmlNewChild(nv, doc_->pic_, xml_chars("cNvPr"), nullptr);
  xmlNewProp(cnv, xml_chars("id"), xml_chars("0"));
  xmlNewProp(cnv, xml_chars("name"), xml_chars(name.c_str()));
  xmlNewChild(nv, doc_->pic_, xml_chars("cNvPicPr"), nullptr);
  xmlNodePtr fill = xmlNewChild(pic, doc_->pic_, xml_chars("blipFill"), nullptr);
  xmlNodePtr blip = xmlNewChild(fill, doc_->a_, xml_chars("blip"), nullptr);
  // This attribute does need its prefix: r:embed carries the relationship id by which save ties
  // the drawing to the image part.
  xmlNewNsProp(blip, doc_->r_, xml_chars("embed"), xml_chars(rel.c_str()));
  xmlNewChild(xmlNewChild(fill, doc_->a_, xml_chars("stretch"), nullptr), doc_->a_, xml_chars("fillRect"), nullptr);
  xmlNodePtr sp = xmlNewChild(pic, doc_->pic_, xml_chars("spPr"), nullptr);
  xmlNodePtr xfrm = xmlNewChild(sp, doc_->a_, xml_chars("xfrm"), nullptr);
  xmlNodePtr off = xmlNewChild(xfrm, doc_->a_, xml_chars("off"), nullptr);
  xmlNewProp(off, xml_chars("x"), xml_chars("0"));
  xmlNewProp(off, xml_chars("y"), xml_chars("0"));
  xmlNodePtr ext = xmlNewChild(xfrm, doc_->a_, xml_chars("ext"), nullptr);
  xmlNewProp(ext, xml_chars("cx"), xml_chars(std::to_string(cx).c_str()));
  xmlNewProp(ext, xml_chars("cy"), xml_chars(std::to_string(cy).c_str()));
  xmlNodePtr geom = xmlNewChild(sp, doc_->a_, xml_chars("prstGeom"), nullptr);
  xmlNewProp(geom, xml_chars("prst"), xml_chars("rect"));
  xmlNewChild(geom, doc_->a_, xml_chars("avLst"), nullptr);
  return run;
}

Run Paragraph::add_picture(const std::filesystem::path& path, double width_inches) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read the picture " + path.string());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return add_picture(bytes, width_inches);
}

// ---- cells and tables -------------------------------------------------------------------------

std::vector<Paragraph> Cell::paragraphs() const {
  std::vector<Paragraph> out;
  for (xmlNodePtr p : children_named(tc_, "p")) out.emplace_back(doc_, p);
  return out;
}

// Appends, so in a cell fresh from add_row the text lands below the empty paragraph already there;
// set_text replaces that one instead.
Paragraph Cell::add_paragraph(const std::string& text) {
  Paragraph p(doc_, xmlAddChild(tc_, w_element(*doc_, "p")));
  if (!text.empty()) p.add_run(text);
  return p;
}

// Keeps w:tcPr, and with it the width. Empty text still leaves one paragraph, because a cell
// without any is not valid.
void Cell::set_text(const std::string& text) {
  remove_children_except(tc_, "tcPr");
  add_paragraph(text);
}

Table Cell::add_table(int rows, int cols) {
  Table t = Table::create(doc_, tc_, rows, cols);
  // A cell must end in a paragraph, so an empty one follows the nested table.
  xmlAddChild(tc_, w_element(*doc_, "p"));
  return t;
}

// Serves both the body and a cell. Properties, grid and rows are added in that order because the
// schema asks for it and because add_row reads the grid.
Table Table::create(Document* doc, xmlNodePtr parent, int rows, int cols) {
  xmlNodePtr tbl = w_element(*doc, "tbl");
  // In the body the section properties must stay last, so the table goes in before them; a cell
  // has no such closing element.
  if (tag_of(parent) == "body")
    xmlAddPrevSibling(doc->body_insertion_point(), tbl);
  else
    xmlAddChild(parent, tbl);
  xmlNodePtr pr = xmlAddChild(tbl, w_element(*doc, "tblPr"));
  xmlNodePtr width = xmlAddChild(pr, w_element(*doc, "tblW"));
  // Zero with type "auto" leaves the overall width to the program that lays out the table.
  set_w_attribute(width, "w", "0");
  set_w_attribute(width, "type", "auto");
  xmlNodePtr look = xmlAddChild(pr, w_element(*doc, "tblLook"));
  set_w_attribute(look, "val", "04A0");
  xmlNodePtr grid = xmlAddChild(tbl, w_element(*doc, "tblGrid"));
  // Until widths are set the columns share the 7.3-inch text width evenly.
  const long even = twips(7.3) / (cols > 0 ? cols : 1);
  // Four columns get 10512 / 4 = 2628 each; a remainder is dropped. With zero columns the grid
  // stays empty and the rows get no cells.
  for (int c = 0; c < cols; ++c)
    set_w_attribute(xmlAddChild(grid, w_element(*doc, "gridCol")), "w", std::to_string(even));
  Table table(doc, tbl);
  for (int r = 0; r < rows; ++r) table.add_row();
  return table;
}

// The markup refers to a style by id, which is the name without its blanks: "Table Grid" becomes
// "TableGrid", as in kStylesXml. The element goes first in w:tblPr, where the schema expects it.
void Table::set_style(const std::string& name) {
  xmlNodePtr pr = get_or_add_child(tbl_, "tblPr", true);
  std::string id;
  for (char c : name)
    if (c != ' ') id += c;
  set_w_attribute(get_or_add_child(pr, "tblStyle", true), "val", id);
}

// With a fixed layout the columns keep their set widths instead of being fitted to the content. A
// second call changes nothing.
void Table::set_fixed_layout() {
  xmlNodePtr pr = get_or_add_child(tbl_, "tblPr", true);
  if (!children_named(pr, "tblLayout").empty()) return;
  xmlNodePtr layout = w_element(*doc_, "tblLayout");
  set_w_attribute(layout, "type", "fixed");
  // Schema order: ... tblW, jc, ..., tblLayout, tblCellMar, tblLook.
  auto look = children_named(pr, "tblLook");
  if (!look.empty())
    xmlAddPrevSibling(look.front(), layout);
  else
    xmlAddChild(pr, layout);
}

// Writes each width to the grid and to the cells of every existing row so that the two agree; rows
// added later copy the grid. If the counts differ, surplus widths are ignored and surplus columns
// keep what they had.
void Table::set_column_widths(const std::vector<double>& inches) {
  auto cols = children_named(children_named(tbl_, "tblGrid").front(), "gridCol");
  for (size_t i = 0; i < cols.size() && i < inches.size(); ++i)
    set_w_attribute(cols[i], "w", std::to_string(twips(inches[i])));
  for (int r = 0; r < row_count(); ++r) {
    auto cells = row(r);
    for (size_t i = 0; i < cells.size() && i < inches.size(); ++i) {
      xmlNodePtr pr = get_or_add_child(cells[i].element(), "tcPr", true);
      xmlNodePtr w = get_or_add_child(pr, "tcW", true);
      // Three inches are written as 4320, with "dxa" naming the unit as twentieths of a point.
      set_w_attribute(w, "w", std::to_string(twips(inches[i])));
      set_w_attribute(w, "type", "dxa");
    }
  }
}

// Counted from the tree on each call, so it is right after add_row without any stored count.
int Table::row_count() const { return static_cast<int>(children_named(tbl_, "tr").size()); }

// An index outside the table makes at() throw std::out_of_range; a negative one turns into a huge
// size_t and ends the same way.
std::vector<Cell> Table::row(int index) const {
  auto rows = children_named(tbl_, "tr");
  std::vector<Cell> out;
  for (xmlNodePtr tc : children_named(rows.at(static_cast<size_t>(index)), "tc")) out.emplace_back(doc_, tc);
  return out;
}

// Makes one cell per grid column, so the grid decides the shape of the row, and returns the cells
// for filling.
std::vector<Cell> Table::add_row() {
  auto grid = children_named(children_named(tbl_, "tblGrid").front(), "gridCol");
  xmlNodePtr tr = xmlAddChild(tbl_, w_element(*doc_, "tr"));
  std::vector<Cell> cells;
  for (xmlNodePtr col : grid) {
    xmlNodePtr tc = xmlAddChild(tr, w_element(*doc_, "tc"));
    xmlNodePtr pr = xmlAddChild(tc, w_element(*doc_, "tcPr"));
    xmlNodePtr w = xmlAddChild(pr, w_element(*doc_, "tcW"));
    // Returns a copy that has to be freed with xmlFree. Table::create gives each gridCol the
    // attribute read here.
    xmlChar* width = xmlGetNsProp(col, xml_chars("w"), xml_chars(kWNs));
    set_w_attribute(w, "w", reinterpret_cast<const char*>(width));
    xmlFree(width);
    set_w_attribute(w, "type", "dxa");
    // A cell needs at least one paragraph to be valid, even while it is empty.
    xmlAddChild(tc, w_element(*doc_, "p"));
    cells.emplace_back(doc_, tc);
  }
  return cells;
}

// ---- document ---------------------------------------------------------------------------------

Document::Document() {
  doc_ = xmlNewDoc(xml_chars("1.0"));
  // The root starts without a namespace because a declaration needs a node to sit on; xmlSetNs
  // assigns it once w_ exists.
  xmlNodePtr root = xmlNewDocNode(doc_, nullptr, xml_chars("document"), nullptr);
  xmlDocSetRootElement(doc_, root);
  // Declared once on the root, the prefixes hold for the whole tree, and w_ns_of finds this one
  // there.
  w_ = xmlNewNs(root, xml_chars(kWNs), xml_chars("w"));
  r_ = xmlNewNs(root, xml_chars(kRNs), xml_chars("r"));
  wp_ = xmlNewNs(root, xml_chars(kWpNs), xml_chars("wp"));
  a_ = xmlNewNs(root, xml_chars(kANs), xml_chars("a"));
  pic_ = xmlNewNs(root, xml_chars(kPicNs), xml_chars("pic"));
  xmlSetNs(root, w_);
  body_ = xmlNewChild(root, w_, xml_chars("body"), nullptr);
  // Made before any content and kept as the last child of the body: paragraphs and tables go in
  // front of it.
  sect_pr_ = xmlNewChild(body_, w_, xml_chars("sectPr"), nullptr);
  // In twips: 210 mm / 25.4 * 1440 gives 11906, and 297 mm gives 16838.
  xmlNodePtr size = xmlNewChild(sect_pr_, w_, xml_chars("pgSz"), nullptr);
  set_w_attribute(size, "w", "11906");  // A4
  set_w_attribute(size, "h", "16838");
  set_margins(1.0, 1.0, 1.0, 1.0);
}

// Frees the whole tree, so every Run, Paragraph, Cell and Table taken from this document ends with
// it.
Document::~Document() { xmlFreeDoc(doc_); }

// Margins are in inches, and the parameters run top, bottom, left, right, not in the order of the
// attributes below. A later call overwrites the constructor's one-inch values.
void Document::set_margins(double top, double bottom, double left, double right) {
  xmlNodePtr mar = get_or_add_child(sect_pr_, "pgMar");
  set_w_attribute(mar, "top", std::to_string(twips(top)));
  set_w_attribute(mar, "right", std::to_string(twips(right)));
  set_w_attribute(mar, "bottom", std::to_string(twips(bottom)));
  set_w_attribute(mar, "left", std::to_string(twips(left)));
  // Header and footer sit 360 twips, a quarter of an inch, from the page edge whatever the margins
  // are.
  for (const char* k : {"header", "footer"}) set_w_attribute(mar, k, "360");
  set_w_attribute(mar, "gutter", "0");
}

// Table::create inserts before this node, which keeps tables and paragraphs in the order of the
// calls.
xmlNodePtr Document::body_insertion_point() { return sect_pr_; }

Paragraph Document::add_paragraph(const std::string& text) {
  // Inserting before the section properties amounts to appending to the content.
  xmlNodePtr p = xmlAddPrevSibling(sect_pr_, w_element(*this, "p"));
  Paragraph para(this, p);
  if (!text.empty()) para.add_run(text);
  return para;
}

Table Document::add_table(int rows, int cols) { return Table::create(this, body_, rows, cols); }

// The first picture becomes media/image1 with rId10, the second media/image2 with rId11. The same
// bytes added twice are stored twice. The name is relative to word/, which suits the relationship
// target; save adds the folder for the zip entry.
std::string Document::add_media(const std::string& bytes, const std::string& extension) {
  Media m;
  m.name = "media/image" + std::to_string(media_.size() + 1) + "." + extension;
  m.bytes = bytes;
  m.rel_id = "rId" + std::to_string(media_.size() + 10);  // rId1.. are the fixed parts
  media_.push_back(std::move(m));
  return media_.back().rel_id;
}

// save stores this same text, so what a caller reads here is what goes into the package.
std::string Document::document_xml() const { return dump(doc_); }

// Only reads the document, so content may be added afterwards and the document saved again.
void Document::save(const std::filesystem::path& path) const {
  std::ostringstream types;
  types << R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        << "\n"
        << R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        << R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        << R"(<Default Extension="xml" ContentType="application/xml"/>)";
  // An extension may be declared only once in the content types, so two PNG pictures share one
  // entry.
  std::vector<std::string> declared;
  for (const auto& m : media_) {
    // "media/image1.png" gives "png", the form content_type_of expects.
    const std::string ext = m.name.substr(m.name.rfind('.') + 1);
    if (std::find(declared.begin(), declared.end(), ext) != declared.end()) continue;
    declared.push_back(ext);
    types << "<Default Extension=\"" << ext << "\" ContentType=\"" << content_type_of(ext) << "\"/>";
  }
  types
      << R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
      << R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
      << "</Types>\n";

  // Targets here are relative to word/, the folder of the document part. rId1 is taken by the
  // styles, and pictures start at rId10, so the ids cannot meet.
  std::ostringstream rels;
  rels
      << R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      << "\n"
      << R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      << R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)";
  for (const auto& m : media_)
    rels << "<Relationship Id=\"" << m.rel_id
         << "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"" << m.name
         << "\"/>";
  rels << "</Relationships>\n";

  ZipWriter zip(path);
  zip.add("[Content_Types].xml", types.str());
  zip.add("_rels/.rels", kRootRels);
  zip.add("word/document.xml", document_xml());
  zip.add("word/styles.xml", kStylesXml);
  // The name is fixed by the package format: the part's own file name plus .rels, in a _rels
  // folder beside it. Under another name the r:embed ids would lead nowhere.
  zip.add("word/_rels/document.xml.rels", rels.str());
  for (const auto& m : media_) zip.add("word/" + m.name, m.bytes);
  zip.close();
}

}  // namespace nubelia::docx
