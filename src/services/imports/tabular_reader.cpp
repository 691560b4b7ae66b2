// Reading rows of CSV files, the file-kind test, header keying and the cell converters.
// The CSV reader is our own: it needs delimiter detection over a sample and the skipping
// of empty lines, which a general-purpose CSV library would leave to us anyway.
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "services/imports/tabular_reader.h"

#include "services/imports/xlsx_reader.h"
#include "utils/text.h"
#include "utils/timezone.h"

namespace nubelia::imports {
namespace fs = std::filesystem;

namespace {

constexpr size_t kSampleBytes = 4096;
constexpr size_t kFieldLimit = 131072;
// Order settles ties: a later candidate must count strictly higher in detect_delimiter, so a comma
// beats an equally frequent semicolon.
constexpr std::array<char, 4> kDelimiters = {',', ';', '\t', '|'};

// The record's fields keyed through the header: as written, or through the alias table.
std::string header_key(const std::string& header, const HeaderAliases* aliases) {
  if (!aliases || aliases->empty()) return header;
  // Alias keys must already have the form norm_header gives, since only the header is normalised
  // for this lookup. A header without an alias keeps its own spelling.
  auto it = aliases->find(norm_header(header));
  return it == aliases->end() ? header : it->second;
}

// Per-line counts of one delimiter outside quotes, over the complete lines of the sample.
std::vector<size_t> delimiter_counts(std::string_view sample, char delimiter, bool truncated) {
  std::vector<size_t> counts;
  size_t count = 0;
  bool quoted = false, line_has_text = false;
  for (size_t i = 0; i < sample.size(); ++i) {
    const char c = sample[i];
    // A doubled quote flips the flag twice and so leaves it unchanged. Line breaks inside quotes
    // end no line here, which keeps a multi-line record as one count.
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == '\n' || c == '\r')) {
      if (c == '\r' && i + 1 < sample.size() && sample[i + 1] == '\n') ++i;
      if (line_has_text) counts.push_back(count);
      count = 0;
      line_has_text = false;
      continue;
    }
    line_has_text = true;
    if (!quoted && c == delimiter) ++count;
  }
  // The last line of a cut sample may lack some of its delimiters, and its low count would spoil
  // the agreement between lines, so it is dropped. It is kept only when it is the sole line, as
  // with a header longer than the sample.
  if (line_has_text && !truncated) counts.push_back(count);
  if (line_has_text && truncated && counts.empty()) counts.push_back(count);
  return counts;
}

// The delimiter on which every line of the sample agrees, the most frequent first; when
// none agrees, the one the header line uses most; else the comma.
char detect_delimiter(std::string_view sample, bool truncated) {
  char best = 0;
  size_t best_count = 0;
  for (char d : kDelimiters) {
    const auto counts = delimiter_counts(sample, d, truncated);
    // A delimiter missing from the first line is out, whatever later lines hold. With the header
    // "name;price" and the row "Oil;1,50" the comma counts 0 and 1 and is skipped, while the
    // semicolon counts 1 and 1 and is taken.
    if (counts.empty() || counts.front() == 0) continue;
    bool same = true;
    for (size_t n : counts) same = same && n == counts.front();
    if (same && counts.front() > best_count) best = d, best_count = counts.front();
  }
  if (best) return best;
  for (char d : kDelimiters) {
    const auto counts = delimiter_counts(sample, d, truncated);
    if (!counts.empty() && counts.front() > best_count) best = d, best_count = counts.front();
  }
  return best ? best : ',';
}

// RFC 4180 records from a byte stream; a quoted field may hold delimiters and line breaks.
class CsvRecords {
 public:
  CsvRecords(std::istream& in, char delimiter) : in_(in), delimiter_(delimiter) {}

  // The next record; false at the end. `empty_line` tells a line with nothing on it.
  bool next(std::vector<std::string>& fields, bool& empty_line) {
    fields.clear();
    std::string field;
    bool quoted = false, after_quote = false, any = false;
    int c;
    while ((c = in_.get()) != EOF) {
      if (quoted) {
        if (c == '"') {
          // Two quotes inside a quoted field stand for one, so "a""b" reads as a"b; a single one
          // closes the field. Peeking leaves the delimiter or line break after it for the next
          // turn of the loop.
          if (in_.peek() == '"') {
            in_.get();
            field += '"';
          } else {
            quoted = false;
            after_quote = true;
          }
        } else {
          field += static_cast<char>(c);
        }
      } else if (c == '"' && field.empty() && !after_quote) {
        quoted = true;
      } else if (c == delimiter_) {
        fields.push_back(finish(field));
        field.clear();
        after_quote = false;
      } else if (c == '\n' || c == '\r') {
        if (c == '\r' && in_.peek() == '\n') in_.get();
        // A line is empty only when no character came before its break. One of bare delimiters has
        // set `any` and is a record of empty fields, which iter_csv_rows delivers and the row
        // ceiling counts.
        empty_line = !any;
        fields.push_back(finish(field));
        return true;
      } else {
        field += static_cast<char>(c);  // a stray quote or text after a closing quote is kept
      }
      any = true;
      // Measured in bytes: 131072 pass, one more throws. This also bounds the memory when a quote
      // is never closed and the rest of the file runs into one field.
      if (field.size() > kFieldLimit) {
        throw CsvFormatError("field larger than field limit (" + std::to_string(kFieldLimit) + ")");
      }
    }
    if (quoted) throw CsvFormatError("unexpected end of data");
    if (!any) return false;
    empty_line = false;
    fields.push_back(finish(field));
    return true;
  }

 private:
  static std::string finish(const std::string& field) {
    // Delimiters and line breaks are ASCII bytes, which never occur inside a multi-byte UTF-8
    // character, so a field can be checked by itself. The failure is no CsvFormatError, so
    // iter_rows_reporting gives it the prefix "Error: ".
    if (!is_valid_utf8(field)) throw std::runtime_error("the file is not UTF-8 text");
    return field;
  }
  std::istream& in_;
  char delimiter_;
};

// The form is checked by hand first because from_chars alone would also take "inf" and "nan".
// Accepted are a sign, digits with at most one point, and an exponent, as in "-1.5e3"; an
// overflowing "1e999" gives nullopt. The leading plus is cut off because from_chars refuses it.
std::optional<double> read_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  std::string plain(text.substr(text[0] == '+' ? 1 : 0));
  if (i >= text.size()) return std::nullopt;
  bool digits = false, point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (ec != std::errc() || end != plain.data() + plain.size()) return std::nullopt;
  return value;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, or the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// The shortest text that reads back as the same double, written as Python writes floats.
std::string float_text(double value) {
  char buf[64];
  // The scientific form yields the shortest digits and the exponent separately, and the layout is
  // built from the two: 100.5 arrives as 1.005e+02, so the digits are 1005 and three of them go
  // before the point.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(value);
  std::string sci(buf, end);
  if (!std::isfinite(value)) return sci;
  std::string sign;
  if (sci.front() == '-') sign = "-", sci.erase(0, 1);
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::atoi(sci.c_str() + e + 1);
  // Exponents from -4 to 15 are written out in full, the others in exponent form: 0.0001 stays as
  // it is, while 1e16 becomes "1e+16".
  if (exponent < -4 || exponent >= 16) {
    std::string mantissa = digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "");
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return sign + mantissa + exp;
  }
  std::string out;
  if (exponent < 0) {
    out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto int_len = static_cast<size_t>(exponent + 1);
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return sign + out;
}

const std::string& row_cell(const TabularRow& row, std::string_view key) {
  // Static because a reference to it is returned. The reference to a found cell lasts only as long
  // as the row, so a visitor that keeps the text must copy it.
  static const std::string empty;
  auto it = row.find(key);
  return it == row.end() ? empty : it->second;
}

std::string safe_str(std::string_view value) { return strip_unicode(value); }

std::string norm_header(std::string_view value) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  const std::string trimmed = safe_str(value);
  if (U_FAILURE(status)) return to_lower_ascii(trimmed);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(trimmed);
  text.toLower(icu::Locale::getRoot());
  icu::UnicodeString decomposed = nfkd->normalize(text, status);
  if (U_FAILURE(status)) return to_lower_ascii(trimmed);
  icu::UnicodeString out;
  bool in_space = false;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    // NFKD has split accented letters into a base and its marks, so dropping the marks turns
    // "Código  Postal" into "codigo postal".
    if (u_getCombiningClass(c) != 0) continue;
    if (u_isUWhiteSpace(c)) {
      in_space = true;
      continue;
    }
    // A run of blanks becomes one space only when another character follows, so blanks at either
    // end never reach the result.
    if (in_space && out.length() > 0) out.append(UChar32(' '));
    in_space = false;
    out.append(c);
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

std::string madrid_today_text() { return date::format("%F", date::sys_days(madrid_today())); }

bool TabularReader::is_xlsx(std::string_view path) {
  const std::string name = fs::path(std::string(path)).filename().string();
  const size_t dot = name.rfind('.');
  // Names such as ".xlsx", "book" and "book." count as having no suffix, and iter_rows reads them
  // as CSV. Only the last suffix matters, so "a.xlsx.csv" is CSV too.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  const std::string suffix = to_lower_ascii(name.substr(dot));
  return suffix == ".xlsx" || suffix == ".xlsm";
}

void TabularReader::iter_rows(const std::string& path, const std::vector<std::string>& expected_headers,
                              const HeaderAliases* header_aliases, const RowVisitor& visit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A failed size query is passed over here, because the reader chosen below reports a missing
  // file itself.
  if (!ec && size > kMaxImportBytes) {
    throw ImportLimitError("file_too_large", "the file is larger than " + std::to_string(kMaxImportBytes >> 20) +
                                                 " MiB, the most an import reads");
  }
  // Counted as delivered, so blank lines and a sheet's empty rows do not count.
  std::uint64_t rows = 0;
  const RowVisitor capped = [&](const TabularRow& row) {
    // Thrown at row 100,001 before `visit` sees it, but the 100,000 rows before it have already
    // been delivered. A caller that stores rows as they arrive needs the whole-file count first.
    if (++rows > kMaxImportRows) {
      throw ImportLimitError("too_many_rows", "the file has more than " + std::to_string(kMaxImportRows) +
                                                  " rows, the most an import reads");
    }
    return visit(row);
  };
  if (is_xlsx(path)) {
    XlsxReader::iter_rows(path, expected_headers, header_aliases, capped);
  } else {
    iter_csv_rows(path, expected_headers, header_aliases, capped);
  }
}

std::uint64_t TabularReader::count_import_rows(const std::string& path) {
  std::uint64_t rows = 0;
  iter_rows(path, {}, nullptr, [&](const TabularRow&) {
    ++rows;
    return true;
  });
  return rows;
}

bool TabularReader::iter_rows_reporting(const std::string& path, const std::vector<std::string>& expected_headers,
                                        const HeaderAliases* header_aliases, const RowVisitor& visit,
                                        std::vector<std::string>& errors, bool whole_file_checked) {
  if (whole_file_checked) {
    try {
      (void)count_import_rows(path);
    } catch (const ImportLimitError&) {
      throw;
    } catch (const std::exception&) {
      // The reading below meets the same failure and reports it.
    }
  }
  // The specific handlers must come first: CsvFormatError is itself a std::exception and would
  // otherwise lose its prefix. A reading that `visit` stopped early also returns true.
  try {
    iter_rows(path, expected_headers, header_aliases, visit);
    return true;
  } catch (const FileNotFoundError&) {
    errors.push_back("File not found: " + path);
  } catch (const CsvFormatError& e) {
    errors.push_back(std::string("CSV error: ") + e.what());
  } catch (const std::exception& e) {
    // Exceptions thrown by `visit` end up here too, as does an ImportLimitError of this pass,
    // which becomes an error line when the whole file was not checked beforehand.
    errors.push_back(std::string("Error: ") + e.what());
  }
  return false;
}

void require_regular_file(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) throw FileNotFoundError("File not found: " + path);
  if (fs::is_directory(status)) throw std::runtime_error("Is a directory: '" + path + "'");
  if (!fs::is_regular_file(status)) throw std::runtime_error("Not a regular file: '" + path + "'");
}

void TabularReader::iter_csv_rows(const std::string& path, const std::vector<std::string>& expected_headers,
                                  const HeaderAliases* header_aliases, const RowVisitor& visit) {
  require_regular_file(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);

  char bom[3] = {};
  in.read(bom, 3);
  const bool has_bom = in.gcount() == 3 && bom[0] == '\xEF' && bom[1] == '\xBB' && bom[2] == '\xBF';
  // A file shorter than three bytes leaves the stream failed, and seekg does nothing on a failed
  // stream, so the state is cleared first. The same holds after the sample is read.
  in.clear();
  in.seekg(has_bom ? 3 : 0);
  const auto start = in.tellg();
  std::string sample(kSampleBytes, '\0');
  in.read(sample.data(), static_cast<std::streamsize>(kSampleBytes));
  sample.resize(static_cast<size_t>(in.gcount()));
  const bool truncated = sample.size() == kSampleBytes && in.peek() != EOF;
  in.clear();
  in.seekg(start);

  CsvRecords records(in, detect_delimiter(sample, truncated));
  std::vector<std::string> fields;
  bool empty_line = false;
  if (!records.next(fields, empty_line)) return;
  // A header written twice keeps its first place; the later column's value wins.
  std::vector<std::string> keys;
  for (const std::string& header : fields) keys.push_back(header_key(header, header_aliases));

  while (records.next(fields, empty_line)) {
    if (empty_line) continue;
    TabularRow row;
    for (size_t i = 0; i < keys.size(); ++i) {
      // A row shorter than the header gets empty text for its missing columns; fields beyond the
      // header are dropped.
      row[keys[i]] = i < fields.size() ? safe_str(without_spreadsheet_guard(fields[i])) : std::string();
    }
    // Adds only the expected columns the file lacks, as empty text; a value read above is not
    // overwritten.
    for (const std::string& name : expected_headers) row.try_emplace(name);
    if (!visit(row)) return;
  }
}

double TabularReader::to_float(std::string_view value, double default_value) {
  std::string text = safe_str(value);
  // Only a blank cell gives the default. A lone euro sign passes this test, is empty after the
  // cleaning below and throws.
  if (text.empty()) return default_value;
  text = replace_all(std::move(text), "\u00A0", "");
  // Signs are removed, not interpreted: "21 %" gives 21, not 0.21.
  for (std::string_view sign : {" ", "\u20AC", "$", "%"}) text = replace_all(std::move(text), sign, "");
  // When both marks occur, the later one is the decimal mark and the other groups thousands:
  // "1.234,56" and "1,234.56" both give 1234.56. A lone comma is a decimal mark, so "12,5" gives
  // 12.5.
  const size_t last_point = text.rfind('.'), last_comma = text.rfind(',');
  if (last_point != std::string::npos && last_comma != std::string::npos) {
    if (last_point > last_comma) {
      text = remove_chars(text, ",");
    } else {
      text = replace_all(remove_chars(text, "."), ",", ".");
    }
  } else if (last_comma != std::string::npos) {
    text = replace_all(std::move(text), ",", ".");
  }
  if (auto number = read_decimal(text)) return *number;
  throw InvalidNumberError("could not convert string to float: '" + std::string(value) + "'");
}

std::int64_t TabularReader::to_int(std::string_view value, std::int64_t default_value) {
  // Tested before to_float so that the default comes back exactly; a double cannot hold every
  // integer beyond 2^53.
  if (safe_str(value).empty()) return default_value;
  const double number = to_float(value, static_cast<double>(default_value));
  const double rounded = std::round(number);  // halves away from zero
  // The bound lies just under 2^63, about 9.22e18, from which on the cast below would be
  // undefined.
  if (!std::isfinite(rounded) || std::fabs(rounded) >= 9.2e18) {
    throw InvalidNumberError("number out of range: '" + std::string(value) + "'");
  }
  return static_cast<std::int64_t>(rounded);
}

bool TabularReader::to_bool(std::string_view value) {
  const std::string text = to_lower_unicode(safe_str(value));
  for (std::string_view yes : {"yes", "y", "si", "s\u00ED", "true", "1", "x"}) {
    if (text == yes) return true;
  }
  // Other texts, blank ones included, mean false and raise no error.
  return false;
}

std::string TabularReader::strip_label(std::string_view value) {
  const std::string text = safe_str(value);
  // The token ends at white space or at one of the five dashes.
  static constexpr std::array<std::string_view, 4> kWideDashes = {"\u2012", "\u2013", "\u2014", "\u2015"};
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = std::string_view(text).substr(i);
    if (text[i] == '-') break;
    bool dash = false;
    for (std::string_view d : kWideDashes) dash = dash || rest.starts_with(d);
    if (dash) break;
    // The step is one whole UTF-8 character, its length taken from the lead byte, so that
    // strip_unicode can recognise a multi-byte blank: a character trimmed to nothing is white
    // space.
    size_t len = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    if (strip_unicode(rest.substr(0, len)).empty()) break;
    i += len;
  }
  // "430 - Clientes" gives "430". A text that begins with a dash has no token before it and comes
  // back whole.
  return i == 0 ? text : text.substr(0, i);
}

}  // namespace nubelia::imports
