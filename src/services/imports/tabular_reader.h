#pragma once
// The reader of import files, row by row: CSV read here, XLSX handed to XlsxReader by the
// path's suffix, both under the import ceilings; and the converters of cell texts into
// numbers, flags and codes. The free functions after the class are the cell and header
// helpers every import shares.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/imports/tabular_types.h"

namespace nubelia::imports {

class TabularReader {
 public:
  // ---- reading rows ----------------------------------------------------------------------
  static bool is_xlsx(std::string_view path);
  // Both readers (this and XlsxReader::iter_rows) throw FileNotFoundError("File not found:
  // <path>") when nothing is there.
  static void iter_csv_rows(const std::string& path, const std::vector<std::string>& expected_headers,
                            const HeaderAliases* header_aliases, const RowVisitor& visit);
  // The reader that the path's suffix chooses, under kMaxImportBytes and kMaxImportRows
  // (ImportLimitError past either).
  static void iter_rows(const std::string& path, const std::vector<std::string>& expected_headers,
                        const HeaderAliases* header_aliases, const RowVisitor& visit);
  // iter_rows, with a failure of the file appended to `errors` as its one closing line
  // ("File not found: ", "CSV error: " or "Error: "); false then. With `whole_file_checked`
  // the file is first read through as count_import_rows does, so that one over a ceiling
  // throws ImportLimitError before a row is delivered.
  static bool iter_rows_reporting(const std::string& path, const std::vector<std::string>& expected_headers,
                                  const HeaderAliases* header_aliases, const RowVisitor& visit,
                                  std::vector<std::string>& errors, bool whole_file_checked = false);
  // The data rows of the file, read through without keeping them; throws ImportLimitError
  // past a ceiling, and the reader's failures as iter_rows() does. A page import asks this
  // first, so that a file over a ceiling is refused whole.
  static std::uint64_t count_import_rows(const std::string& path);

  // ---- cell converters -------------------------------------------------------------------
  static double to_float(std::string_view value, double default_value = 0.0);
  static std::int64_t to_int(std::string_view value, std::int64_t default_value = 0);
  static bool to_bool(std::string_view value);
  static std::string strip_label(std::string_view value);
};

// The text of the row's `key` column; the empty text when the row has no such column.
const std::string& row_cell(const TabularRow& row, std::string_view key);
// Throws FileNotFoundError("File not found: <path>") when nothing is there, and a plain
// failure for a folder, a named pipe, a device or a socket: only a regular file is read,
// so a pipe never blocks a reader and a device never feeds it without end.
void require_regular_file(const std::string& path);
// Any cell text trimmed of Unicode white space.
std::string safe_str(std::string_view value);
// Header labels made comparable: lower case, NFKD, no combining marks, blanks collapsed.
std::string norm_header(std::string_view value);
// A double as the shortest text that reads back the same: "21.0", "100.5", "1e-05".
std::string float_text(double value);
// Today's date on the Madrid calendar as "YYYY-MM-DD".
std::string madrid_today_text();

}  // namespace nubelia::imports
