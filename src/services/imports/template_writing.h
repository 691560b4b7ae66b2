#pragma once
// What the template and export writers share: CSV lines in the spreadsheet dialect, files
// written beside their target and renamed, and the header style of template workbooks.
#include <xlsxwriter.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace nubelia::imports {

// A temporary name beside the target, renamed over it once the file is complete.
std::filesystem::path temporary_beside(const std::filesystem::path& target);

// A field as spreadsheet_cell_text (utils/text.h) gives it, quoted only when it holds a
// comma, a double quote or a line break.
std::string csv_field(const std::string& value);

// Rows as comma-separated lines ended by CR LF, UTF-8 (with a byte-order mark when asked),
// written through a temporary file in the same folder; throws on any failure, leaving the
// target as it was.
void write_csv_file(const std::filesystem::path& target, const std::vector<std::vector<std::string>>& rows,
                    bool with_bom);
// The same, the rows handed to `line` one at a time by `produce` as they are made, so a
// long listing is never held whole.
using CsvLine = std::function<void(const std::vector<std::string>& fields)>;
void write_csv_file(const std::filesystem::path& target, const std::function<void(const CsvLine& line)>& produce,
                    bool with_bom);

// The header cells of every template workbook: white bold text on a solid dark blue
// fill, centred both ways and wrapped.
lxw_format* template_header_format(lxw_workbook* workbook);

// Closes the workbook written at `temporary` and renames it over `target`; false (and no
// file left behind) when either step fails.
bool finish_workbook(lxw_workbook* workbook, const std::filesystem::path& temporary,
                     const std::filesystem::path& target);

}  // namespace nubelia::imports
