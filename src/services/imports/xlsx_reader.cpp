// Streaming reader of the first sheet of an XLSX workbook on libzip and libxml2. Files
// come from outside, so every part is read under size, ratio and count ceilings, and the
// XML is parsed without network, without DTDs and without expanding entities.
#include <libxml/xmlreader.h>
#include <zip.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>

#include "services/imports/xlsx_reader.h"

#include "services/imports/tabular_reader.h"
#include "utils/text.h"

#include <date/date.h>

namespace nubelia::imports {
namespace fs = std::filesystem;

namespace {

// Leaving out XML_PARSE_NOENT keeps entities unexpanded: a reference to a declared one surfaces as
// its own node, which XmlPart::next refuses. NOCDATA delivers CDATA as plain text, and the
// silenced messages come back as the errors next() throws.
constexpr int kXmlOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;

// zip_discard closes the archive without writing anything back, which suits a handle opened
// read-only.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// One part of the archive, inflated as it is read, under the limits.
class ZipPart {
 public:
  // Checks the sizes the archive declares before a byte is inflated. Both `limits` and `total` are
  // kept by reference, so they must outlive the part; `total` is one counter shared by all parts
  // of a workbook.
  ZipPart(zip_t* archive, const std::string& name, const XlsxLimits& limits, std::uint64_t& total)
      : limits_(limits), total_(total), name_(name) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(archive, name.c_str(), 0, &st) != 0) throw WorkbookError("the workbook has no part " + name);
    if (st.size > limits.max_entry_bytes) throw WorkbookError("the workbook part " + name + " is too large");
    // The ratio counts only above 1 MiB, as small repetitive XML can shrink a great deal. The
    // division is integral: 2,000,000 bytes packed in 10,000 give 200, refused only when max_ratio
    // is below that.
    if (st.size > (1u << 20) && st.comp_size > 0 && st.size / st.comp_size > limits.max_ratio) {
      throw WorkbookError("the workbook part " + name + " is compressed beyond any real file (zip bomb)");
    }
    file_ = zip_fopen(archive, name.c_str(), 0);
    if (!file_) throw WorkbookError("cannot open the workbook part " + name);
    declared_ = st.size;
  }
  ~ZipPart() {
    if (file_) zip_fclose(file_);
  }
  ZipPart(const ZipPart&) = delete;
  ZipPart& operator=(const ZipPart&) = delete;

  // Called by libxml2; the sizes in the archive's directory are not trusted.
  static int read(void* self, char* buffer, int len) {
    // Returning -1 is how libxml2 learns of a failed read. The flag set beforehand tells
    // XmlPart::next which refusal to report, since the parser itself sees just an input error.
    auto* part = static_cast<ZipPart*>(self);
    const zip_int64_t n = zip_fread(part->file_, buffer, static_cast<zip_uint64_t>(len));
    if (n < 0) return -1;
    // OOXML parts never carry a DTD; one is refused before the parser can act on it.
    constexpr std::string_view kDoctype = "<!DOCTYPE";
    const std::string_view chunk(buffer, static_cast<size_t>(n));
    // The marker may fall across two reads, so the last 8 bytes seen are joined to the first 8 of
    // this chunk. Nine characters split in two leave at most 8 on either side: "<!DOC" ending one
    // read and "TYPE" opening the next still match.
    const std::string seam = part->tail_ + std::string(chunk.substr(0, kDoctype.size() - 1));
    if (chunk.find(kDoctype) != std::string_view::npos || seam.find(kDoctype) != std::string::npos) {
      part->doctype_ = true;
      return -1;
    }
    // Joining with the old tail first matters when a read brings fewer than 8 bytes: the tail then
    // still holds the last 8 of the whole stream, not just of this chunk.
    const std::string joined = part->tail_ + std::string(chunk.substr(chunk.size() > 8 ? chunk.size() - 8 : 0));
    part->tail_ = joined.substr(joined.size() > 8 ? joined.size() - 8 : 0);
    part->read_ += static_cast<std::uint64_t>(n);
    part->total_ += static_cast<std::uint64_t>(n);
    // Counts what is really inflated, against the declared size, the ceiling for one part and the
    // ceiling for the whole workbook. Chunks are counted before they are handed over, so the one
    // that crosses a limit never reaches the parser.
    if (part->read_ > part->declared_ || part->read_ > part->limits_.max_entry_bytes ||
        part->total_ > part->limits_.max_total_bytes) {
      part->over_limit_ = true;
      return -1;
    }
    return static_cast<int>(n);
  }
  bool over_limit() const { return over_limit_; }
  bool declares_doctype() const { return doctype_; }
  const std::string& name() const { return name_; }

 private:
  zip_file_t* file_ = nullptr;
  const XlsxLimits& limits_;
  // Owned by iter_rows and added to by every part it opens, so re-reading or adding parts uses up
  // the same allowance.
  std::uint64_t& total_;
  std::uint64_t declared_ = 0, read_ = 0;
  bool over_limit_ = false;
  bool doctype_ = false;
  std::string tail_;
  std::string name_;
};

// A pull parser over one part; refuses documents that declare a DTD.
class XmlPart {
 public:
  XmlPart(zip_t* archive, const std::string& name, const XlsxLimits& limits, std::uint64_t& total)
      : part_(archive, name, limits, total) {
    // The parser keeps the address of part_, which is why an XmlPart cannot be copied. No close
    // callback is given: ZipPart closes its own file, after the destructor body has freed the
    // reader.
    reader_ = xmlReaderForIO(&ZipPart::read, nullptr, &part_, nullptr, nullptr, kXmlOptions);
    if (!reader_) throw WorkbookError("cannot parse the workbook part " + name);
  }
  ~XmlPart() { xmlFreeTextReader(reader_); }
  XmlPart(const XmlPart&) = delete;
  XmlPart& operator=(const XmlPart&) = delete;

  // The next node; false at the end of the document.
  bool next() {
    // Gives 1 for a node, 0 at the end and a negative number on failure. Callers can loop on
    // next() without checking for errors, because every failure leaves as a WorkbookError.
    const int r = xmlTextReaderRead(reader_);
    if (r == 1) {
      const int type = xmlTextReaderNodeType(reader_);
      if (type == XML_READER_TYPE_DOCUMENT_TYPE || type == XML_READER_TYPE_ENTITY_REFERENCE ||
          type == XML_READER_TYPE_ENTITY) {
        throw WorkbookError("the workbook part " + part_.name() + " declares a document type (refused)");
      }
      return true;
    }
    // The part's own flags come before the test of r: a read refused by ZipPart also shows up as a
    // parser failure and would otherwise be reported as malformed XML.
    if (part_.declares_doctype()) {
      throw WorkbookError("the workbook part " + part_.name() + " declares a document type (refused)");
    }
    if (part_.over_limit()) throw WorkbookError("the workbook part " + part_.name() + " is over the size limit");
    if (r < 0) throw WorkbookError("the workbook part " + part_.name() + " is not well-formed XML");
    return false;
  }
  int type() const { return xmlTextReaderNodeType(reader_); }
  // Names are compared without their prefix, so <x:row> and <row> are the same to the callers.
  bool is_start(const char* local) const { return type() == XML_READER_TYPE_ELEMENT && local_name() == local; }
  bool is_end(const char* local) const { return type() == XML_READER_TYPE_END_ELEMENT && local_name() == local; }
  // An element written as <row/> produces no end node. A loop waiting for its end would run on
  // through the siblings after it, so callers ask this first.
  bool empty_element() const { return xmlTextReaderIsEmptyElement(reader_) == 1; }
  std::string local_name() const {
    const xmlChar* n = xmlTextReaderConstLocalName(reader_);
    return n ? reinterpret_cast<const char*>(n) : "";
  }
  std::string attribute(const char* name) const {
    // The returned string belongs to the caller and is freed here once copied, unlike the Const
    // calls, whose text stays the reader's. A missing attribute and an empty one both give "".
    xmlChar* v = xmlTextReaderGetAttribute(reader_, reinterpret_cast<const xmlChar*>(name));
    if (!v) return {};
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
  }
  // An attribute in any namespace by its local name (r:id).
  std::string attribute_local(const char* local) const {
    std::string out;
    if (xmlTextReaderMoveToFirstAttribute(reader_) == 1) {
      do {
        const xmlChar* n = xmlTextReaderConstLocalName(reader_);
        if (n && std::string_view(reinterpret_cast<const char*>(n)) == local) {
          const xmlChar* v = xmlTextReaderConstValue(reader_);
          out = v ? reinterpret_cast<const char*>(v) : "";
        }
      } while (xmlTextReaderMoveToNextAttribute(reader_) == 1);
      // Without the step back the reader would stay on an attribute, and type() and local_name()
      // would no longer describe the element. The loop does not stop at a match, so the last
      // attribute with that local name wins.
      xmlTextReaderMoveToElement(reader_);
    }
    return out;
  }
  std::string value() const {
    const xmlChar* v = xmlTextReaderConstValue(reader_);
    return v ? reinterpret_cast<const char*>(v) : "";
  }
  // The text inside the current element up to its end (empty elements give "").
  std::string text_until_end(const char* local) {
    // Leaves the reader on the end tag of `local`, so a caller's own loop continues with what
    // follows it. Tags nested inside are skipped but their text is kept.
    if (empty_element()) return {};
    std::string out;
    while (next() && !is_end(local)) {
      if (type() == XML_READER_TYPE_TEXT || type() == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
          type() == XML_READER_TYPE_WHITESPACE || type() == XML_READER_TYPE_CDATA) {
        out += value();
      }
    }
    return out;
  }
  // The <t> texts of a rich or inline string, without phonetic runs.
  std::string string_item(const char* local) {
    if (empty_element()) return {};
    std::string out;
    // Phonetic runs (rPh) hold a reading aid with <t> elements of their own; counting them in and
    // out keeps that text from being appended to the string shown in the cell.
    int in_phonetic = 0;
    while (next() && !is_end(local)) {
      if (is_start("rPh") && !empty_element()) ++in_phonetic;
      if (is_end("rPh")) --in_phonetic;
      if (is_start("t") && in_phonetic == 0) out += text_until_end("t");
    }
    return out;
  }

 private:
  ZipPart part_;
  xmlTextReaderPtr reader_ = nullptr;
};

bool has_part(zip_t* archive, const std::string& name) { return zip_name_locate(archive, name.c_str(), 0) >= 0; }

// A relationship target resolved against the xl/ folder.
std::string part_path(const std::string& target) {
  // A leading slash means the path starts at the archive root, where entry names carry no slash.
  // Otherwise "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml" and "../a.xml" becomes
  // "a.xml", with forward slashes as in the archive.
  if (!target.empty() && target.front() == '/') return target.substr(1);
  std::string path = "xl/" + target;
  return fs::path(path).lexically_normal().generic_string();
}

// Looks for a date or time letter outside quoted text and square brackets, so that 0 "days" and
// [Red]0.00 stay plain numbers despite their letters.
bool is_date_format_code(const std::string& code) {
  bool quoted = false, bracket = false;
  for (char c : code) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '[') bracket = true;
    if (c == ']') bracket = false;
    if (bracket) continue;
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') return true;
  }
  return false;
}
// Asked only of codes already found to be dates or times. The letter m decides nothing, as it
// stands for months and minutes alike: "mm:ss" is a time, "dd/mm" a date.
bool is_time_only_code(const std::string& code) {
  const std::string l = to_lower_ascii(code);
  return l.find('d') == std::string::npos && l.find('y') == std::string::npos;
}

// How a numeric cell is written: plain as a number, date with its day, time as the clock alone
// unless the value reaches a whole day.
enum class Kind { plain, date, time };

struct Styles {
  std::vector<Kind> kinds;  // per cellXfs index
};

// Covers format ids that the workbook uses without defining a code for them: 14 is a date, 20 a
// time, 2 a plain number.
Kind builtin_kind(int id) {
  if ((id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return Kind::date;
  if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47)) return Kind::time;
  return Kind::plain;
}

// Turns the stylesheet into one Kind per cell format, in file order, because a cell's `s`
// attribute is an index into that list. A workbook without the part gives an empty list, and its
// numbers are all read as plain.
Styles read_styles(zip_t* archive, const std::string& name, const XlsxLimits& limits, std::uint64_t& total) {
  Styles styles;
  if (!has_part(archive, name)) return styles;
  XmlPart xml(archive, name, limits, total);
  std::map<int, Kind> custom;
  bool in_xfs = false;
  while (xml.next()) {
    if (xml.is_start("numFmt")) {
      const std::string code = xml.attribute("formatCode");
      const int id = std::atoi(xml.attribute("numFmtId").c_str());
      // The formats stand before cellXfs in a stylesheet, so this map is filled by the time the xf
      // entries look their ids up in it.
      custom[id] = !is_date_format_code(code) ? Kind::plain : is_time_only_code(code) ? Kind::time : Kind::date;
    } else if (xml.is_start("cellXfs")) {
      in_xfs = !xml.empty_element();
    } else if (xml.is_end("cellXfs")) {
      in_xfs = false;
    } else if (in_xfs && xml.is_start("xf")) {
      const int id = std::atoi(xml.attribute("numFmtId").c_str());
      auto it = custom.find(id);
      styles.kinds.push_back(it != custom.end() ? it->second : builtin_kind(id));
      if (styles.kinds.size() > 100'000) throw WorkbookError("the workbook has too many cell styles");
    }
  }
  return styles;
}

// A serial date of either date system as "YYYY-MM-DD HH:MM:SS[.ffffff]" (or the time alone).
std::string serial_text(double serial, bool date1904, Kind kind) {
  // Rounding to whole microseconds before splitting keeps binary fractions from showing as
  // 11:59:59.999999. For 45292.5 it gives day 45292 and half a day, written "2024-01-01 12:00:00".
  auto micros = static_cast<std::int64_t>(std::llround(serial * 86400.0 * 1e6));
  std::int64_t days = micros / 86'400'000'000LL;
  std::int64_t rest = micros % 86'400'000'000LL;
  if (rest < 0) rest += 86'400'000'000LL, --days;
  char clock[32];
  const std::int64_t secs = rest / 1'000'000, frac = rest % 1'000'000;
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  std::string time = clock;
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06d", static_cast<int>(frac));
    time += f;
  }
  // A time of 0.75 is "18:00:00". From one whole day on the date is kept, so 1.5 in the 1900
  // system is written "1900-01-01 12:00:00" and the day is not lost.
  if (kind == Kind::time && days == 0) return time;
  date::sys_days epoch;
  if (date1904) {
    epoch = date::sys_days(date::year{1904} / 1 / 1);
  } else {
    // Serial 60 is the 29 February 1900 that never was; the days before it count from 31 Dec 1899.
    epoch = days < 60 ? date::sys_days(date::year{1899} / 12 / 31) : date::sys_days(date::year{1899} / 12 / 30);
  }
  return date::format("%F", epoch + date::days(days)) + " " + time;
}

// Works on the stored text, not on a converted number, and never throws: what cannot be read as a
// number is returned trimmed.
std::string number_text(const std::string& raw, bool date1904, Kind kind) {
  const std::string v = strip(raw);
  if (kind != Kind::plain) {
    double serial = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), serial);
    // The whole text must be a number from 0 up to the last day of year 9999, serial 2958465 in
    // the 1900 system. Anything else in a date-styled cell falls through and is written as a plain
    // number.
    if (ec == std::errc() && end == v.data() + v.size() && std::isfinite(serial) && serial >= 0 && serial < 2958466) {
      return serial_text(serial, date1904, kind);
    }
  }
  // Avoiding a double here keeps long identifiers exact: 12345678901234567 has more digits than a
  // double can hold.
  if (v.find_first_of(".eE") == std::string::npos) {
    // Stored without point or exponent: the integer as written.
    std::string digits = v.starts_with('+') ? v.substr(1) : v;
    return digits;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || end != v.data() + v.size()) return v;
  return float_text(value);
}

// "B12" -> column index 1 (0-based); -1 when the reference carries no letters.
int column_of(const std::string& ref) {
  int col = 0;
  size_t i = 0;
  for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
    // Letters are base-26 digits running from 1 to 26: "AA1" gives 1, then 1 * 26 + 1 = 27, so
    // index 26. Testing the limit inside the loop stops a long run of letters before the int can
    // overflow.
    col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    if (col > 16384) throw WorkbookError("a cell reference is beyond the last column: " + ref);
  }
  return i == 0 ? -1 : col - 1;
}

}  // namespace

// Reads the parts in the order they depend on each other: the workbook names the first sheet's
// relationship, the relationships give the part names, styles and shared texts are loaded whole,
// and then the sheet is streamed row by row to `visit`. A refusal midway throws after earlier rows
// have already been visited.
void XlsxReader::iter_rows(const std::string& path, const std::vector<std::string>& expected_headers,
                           const HeaderAliases* header_aliases, const RowVisitor& visit, const XlsxLimits& limits) {
  // Comes before zip_open, whose every failure is reported below as a file that is not a zip.
  require_regular_file(path);
  int error = 0;
  // Declared before any part so that it is destroyed last, after the files opened from it are
  // closed, whether the function returns or throws.
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &error));
  if (!archive) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    // Copied before zip_error_fini, which releases the message.
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw WorkbookError("File is not a zip file: " + why);
  }
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  // The negative error value is tested first; cast to unsigned it would read as a huge count.
  if (entries < 0 || static_cast<std::uint64_t>(entries) > limits.max_entries) {
    throw WorkbookError("the workbook holds too many parts");
  }
  std::uint64_t total = 0;

  // The first sheet in tab order, whichever the file marks active.
  bool date1904 = false;
  std::string first_rid;
  {
    XmlPart workbook(archive.get(), "xl/workbook.xml", limits, total);
    while (workbook.next()) {
      if (workbook.is_start("workbookPr")) {
        const std::string v = to_lower_ascii(workbook.attribute("date1904"));
        date1904 = v == "1" || v == "true";
      } else if (workbook.is_start("sheet") && first_rid.empty()) {
        first_rid = workbook.attribute_local("id");
      }
    }
  }
  // A workbook that lists no sheet yields no rows and no error.
  if (first_rid.empty()) return;
  // The usual names stand in when the relationships list no styles or shared texts. The sheet has
  // no such default and must be found.
  std::string sheet_name, styles_name = "xl/styles.xml", strings_name = "xl/sharedStrings.xml";
  {
    XmlPart rels(archive.get(), "xl/_rels/workbook.xml.rels", limits, total);
    while (rels.next()) {
      if (!rels.is_start("Relationship")) continue;
      const std::string type = rels.attribute("Type"), target = rels.attribute("Target");
      if (rels.attribute("Id") == first_rid) sheet_name = part_path(target);
      // Matching the end of the type accepts both the transitional and the strict forms of the
      // format, whose addresses differ only before it.
      if (type.ends_with("/styles")) styles_name = part_path(target);
      if (type.ends_with("/sharedStrings")) strings_name = part_path(target);
    }
  }
  if (sheet_name.empty()) throw WorkbookError("the workbook's first sheet has no part");

  const Styles styles = read_styles(archive.get(), styles_name, limits, total);
  std::vector<std::string> shared;
  if (has_part(archive.get(), strings_name)) {
    XmlPart strings(archive.get(), strings_name, limits, total);
    while (strings.next()) {
      if (!strings.is_start("si")) continue;
      if (shared.size() >= limits.max_shared_strings) throw WorkbookError("the workbook holds too many texts");
      // Empty texts are stored too, as cells refer to these entries by position.
      shared.push_back(strings.string_item("si"));
    }
  }

  XmlPart sheet(archive.get(), sheet_name, limits, total);
  std::vector<std::string> headers;
  bool header_read = false;
  std::uint64_t rows = 0, cells = 0;
  // Reused from row to row as pairs of column and text, since rows may leave columns out; only the
  // current row is in memory.
  std::vector<std::pair<int, std::string>> row_cells;
  while (sheet.next()) {
    if (!sheet.is_start("row")) continue;
    // Header and blank rows count towards the limit as well.
    if (++rows > limits.max_rows) throw WorkbookError("the sheet has more rows than allowed");
    row_cells.clear();
    int next_col = 0;
    if (!sheet.empty_element()) {
      while (sheet.next() && !sheet.is_end("row")) {
        if (!sheet.is_start("c")) continue;
        if (++cells > limits.max_cells) throw WorkbookError("the sheet has more cells than allowed");
        const int ref_col = column_of(sheet.attribute("r"));
        // A cell without a reference takes the column after the previous one: following B2 it
        // lands on index 2, column C.
        const int col = ref_col >= 0 ? ref_col : next_col;
        next_col = col + 1;
        const std::string type = sheet.attribute("t");
        const std::string style_attr = sheet.attribute("s");
        const size_t style = style_attr.empty() ? 0 : static_cast<size_t>(std::atol(style_attr.c_str()));
        // A missing `s` means format 0, and an index past the list is read as plain.
        const Kind kind = style < styles.kinds.size() ? styles.kinds[style] : Kind::plain;
        // Optional, to tell a cell without <v> from one whose <v> is empty: the first is skipped,
        // the second goes on with empty text.
        std::optional<std::string> raw;
        std::string inline_text;
        if (!sheet.empty_element()) {
          while (sheet.next() && !sheet.is_end("c")) {
            if (sheet.is_start("v")) raw = sheet.text_until_end("v");
            if (sheet.is_start("is")) inline_text = sheet.string_item("is");
          }
        }
        std::string text;
        if (type == "inlineStr") {
          text = inline_text;
        } else if (!raw) {
          continue;  // a formula without a stored result, or a styled empty cell
        } else if (type == "s") {
          const size_t idx = static_cast<size_t>(std::atol(raw->c_str()));
          // The index comes from the file, so it is checked before use; a negative one turns into
          // a huge size_t and is refused here too.
          if (idx >= shared.size()) throw WorkbookError("a cell names a text the workbook does not hold");
          text = shared[idx];
        } else if (type == "b") {
          text = strip(*raw) == "1" ? "True" : "False";
        } else if (type == "str" || type == "e") {
          text = *raw;
        } else if (type == "d") {
          text = *raw;  // an ISO date written as text
        } else {
          text = number_text(*raw, date1904, kind);
        }
        row_cells.emplace_back(col, safe_str(text));
      }
    }
    // The first row element is the header even when it is blank, and is never passed to `visit`.
    if (!header_read) {
      header_read = true;
      for (const auto& [col, text] : row_cells) {
        // Columns skipped in the header stay as empty names, which later drops their cells from
        // every row.
        if (static_cast<size_t>(col) >= headers.size()) headers.resize(static_cast<size_t>(col) + 1);
        std::string key = text;
        if (header_aliases && !header_aliases->empty() && !key.empty()) {
          // Aliases are looked up under the normalised header, but a header without one keeps its
          // text as written.
          auto it = header_aliases->find(norm_header(key));
          if (it != header_aliases->end()) key = it->second;
        }
        headers[static_cast<size_t>(col)] = key;
      }
      continue;
    }
    bool any = false;
    for (const auto& cell : row_cells) any = any || !cell.second.empty();
    // Rows with no text at all are passed over without a call to `visit`.
    if (!any) continue;
    TabularRow row;
    for (const auto& [col, text] : row_cells) {
      if (static_cast<size_t>(col) >= headers.size() || headers[static_cast<size_t>(col)].empty()) continue;
      // When two columns carry the same header, the later cell in the row overwrites the earlier
      // one.
      row[headers[static_cast<size_t>(col)]] = text;
    }
    // Adds the expected columns the row lacks and leaves those already read untouched, so the
    // visitor finds every expected name.
    for (const std::string& name : expected_headers) row.try_emplace(name);
    // A false answer ends the reading at once, leaving the rest of the sheet uninflated and
    // unchecked.
    if (!visit(row)) return;
  }
}

}  // namespace nubelia::imports
