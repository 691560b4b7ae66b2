/*
 * Writes CSV files and completes workbooks under a temporary name beside the target, which is
 * replaced only once the content is fully written. Both CSV overloads end in the one that takes a
 * producer, which receives a function to call for each line. On failure both routes remove the
 * temporary file, but the CSV route throws while the workbook route returns false.
 */
#include "services/imports/template_writing.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "utils/atomic_file.h"
#include "utils/text.h"

namespace nubelia::imports {
namespace fs = std::filesystem;

fs::path temporary_beside(const fs::path& target) {
  // "out/a.csv" gives "out/.a.csv.tmp"; staying in the same folder keeps the rename within one
  // file system.
  return target.parent_path() / ("." + target.filename().string() + ".tmp");
}

std::string csv_field(const std::string& text) {
  const std::string value = spreadsheet_cell_text(text);
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string out = "\"";
  // Inner quotes are doubled, so a"b,c is written as "a""b,c".
  for (char c : value) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

void write_csv_file(const fs::path& target, const std::vector<std::vector<std::string>>& rows, bool with_bom) {
  write_csv_file(
      target,
      [&rows](const CsvLine& line) {
        for (const auto& fields : rows) line(fields);
      },
      with_bom);
}

void write_csv_file(const fs::path& target, const std::function<void(const CsvLine& line)>& produce, bool with_bom) {
  const fs::path temporary = temporary_beside(target);
  try {
    {
      // The stream keeps no error code; errno of the failed call tells a full disk apart.
      errno = 0;
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      if (!out)
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write " + target.string());
      if (with_bom) out << "\xEF\xBB\xBF";
      produce([&out](const std::vector<std::string>& fields) {
        for (size_t i = 0; i < fields.size(); ++i) out << (i ? "," : "") << csv_field(fields[i]);
        out << "\r\n";
      });
      // Closed explicitly because buffered bytes may fail only now; the destructor would hide that
      // and the rename would go ahead.
      out.close();
      if (!out)
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "write failed: " + target.string());
    }
    rename_into_place(temporary, target);
  } catch (...) {
    std::error_code ec;
    fs::remove(temporary, ec);
    throw;
  }
}

lxw_format* template_header_format(lxw_workbook* workbook) {
  // The workbook owns the format and frees it on closing, so callers must not.
  lxw_format* header = workbook_add_format(workbook);
  format_set_bold(header);
  format_set_font_color(header, 0xFFFFFF);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, 0x1F4E78);
  format_set_align(header, LXW_ALIGN_CENTER);
  format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);
  format_set_text_wrap(header);
  return header;
}

bool finish_workbook(lxw_workbook* workbook, const fs::path& temporary, const fs::path& target) {
  std::error_code ec;
  // Closing is what writes the file, and it frees the workbook even on failure, so the pointer is
  // dead afterwards.
  if (workbook_close(workbook) != LXW_NO_ERROR) {
    fs::remove(temporary, ec);
    return false;
  }
  try {
    rename_into_place(temporary, target);
  } catch (const std::exception&) {
    fs::remove(temporary, ec);
    return false;
  }
  return true;
}

}  // namespace nubelia::imports
