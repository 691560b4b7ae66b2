#pragma once
// A small writer of WordprocessingML (DOCX) documents: paragraphs, runs, tables (nested
// too), inline pictures and the page margins, kept as a libxml2 tree so callers can add
// cell properties of their own, and saved as the OPC package Word and LibreOffice open.
#include <libxml/tree.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nubelia::docx {

class Document;

// Markup helpers for elements of a document's tree ("w:" names).
// A new `w:<name>` element appended as the last child of `parent`.
xmlNodePtr append_w_element(xmlNodePtr parent, const char* name);
void set_w_attribute(xmlNodePtr node, const char* name, const std::string& value);
// The local name of an element ("tc" for w:tc).
std::string tag_of(xmlNodePtr node);
// The `w:<name>` child, added (first or last) when absent.
xmlNodePtr get_or_add_child(xmlNodePtr parent, const char* name, bool first = false);

class Run {
 public:
  Run(Document* doc, xmlNodePtr r) : doc_(doc), r_(r) {}
  Run& bold();
  Run& size_pt(double points);
  xmlNodePtr element() const { return r_; }

 private:
  xmlNodePtr properties();
  Document* doc_;
  xmlNodePtr r_;
};

class Paragraph {
 public:
  Paragraph(Document* doc, xmlNodePtr p) : doc_(doc), p_(p) {}
  // A run with the text; a line feed becomes a line break.
  Run add_run(const std::string& text = {});
  // "left", "center", "right".
  void set_alignment(const std::string& value);
  // Replaces the runs with one run holding the text.
  void set_text(const std::string& text);
  // A picture scaled to `width_inches`, proportions kept. Throws std::runtime_error for
  // bytes that are not a PNG, JPEG, GIF or BMP picture.
  Run add_picture(const std::string& bytes, double width_inches);
  Run add_picture(const std::filesystem::path& path, double width_inches);
  xmlNodePtr element() const { return p_; }

 private:
  Document* doc_;
  xmlNodePtr p_;
};

class Table;

class Cell {
 public:
  Cell(Document* doc, xmlNodePtr tc) : doc_(doc), tc_(tc) {}
  std::vector<Paragraph> paragraphs() const;
  Paragraph add_paragraph(const std::string& text = {});
  // The content becomes one paragraph with the text; the cell properties stay.
  void set_text(const std::string& text);
  // A nested table, followed by the empty paragraph a cell must end with.
  Table add_table(int rows, int cols);
  xmlNodePtr element() const { return tc_; }

 private:
  Document* doc_;
  xmlNodePtr tc_;
};

class Table {
 public:
  Table(Document* doc, xmlNodePtr tbl) : doc_(doc), tbl_(tbl) {}
  // The table style by its name ("Table Grid").
  void set_style(const std::string& name);
  // Automatic fitting off: fixed layout.
  void set_fixed_layout();
  // Column widths in inches, applied to the grid and to every cell of each column.
  void set_column_widths(const std::vector<double>& inches);
  int row_count() const;
  std::vector<Cell> row(int index) const;
  Cell cell(int row, int col) const { return this->row(row).at(static_cast<size_t>(col)); }
  // A row appended at the end, with as many cells as the grid has columns.
  std::vector<Cell> add_row();
  xmlNodePtr element() const { return tbl_; }

 private:
  friend class Document;
  friend class Cell;
  static Table create(Document* doc, xmlNodePtr parent, int rows, int cols);
  Document* doc_;
  xmlNodePtr tbl_;
};

class Document {
 public:
  // A blank A4 document with a default font and the "Table Grid" style.
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Page margins of the (single) section, in inches.
  void set_margins(double top, double bottom, double left, double right);
  Paragraph add_paragraph(const std::string& text = {});
  Table add_table(int rows, int cols);
  // Writes the package; throws std::runtime_error (nothing is left behind on failure).
  void save(const std::filesystem::path& path) const;

  // The word/document.xml text, as it will be saved.
  std::string document_xml() const;

  xmlDocPtr xml() const { return doc_; }
  xmlNsPtr w_ns() const { return w_; }

 private:
  friend class Paragraph;
  friend class Table;
  struct Media {
    std::string name;  // "media/image1.png"
    std::string bytes;
    std::string rel_id;
  };
  // Registers picture bytes and returns their relationship id.
  std::string add_media(const std::string& bytes, const std::string& extension);
  xmlNodePtr body_insertion_point();

  xmlDocPtr doc_ = nullptr;
  xmlNsPtr w_ = nullptr, r_ = nullptr, wp_ = nullptr, a_ = nullptr, pic_ = nullptr;
  xmlNodePtr body_ = nullptr;
  xmlNodePtr sect_pr_ = nullptr;
  std::vector<Media> media_;
  int next_picture_id_ = 1;
};

}  // namespace nubelia::docx
