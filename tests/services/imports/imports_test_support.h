#pragma once
// Files for the import tests: text written as it stands, and workbooks written with
// libxlsxwriter, in a temporary folder.
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "services/imports/tabular_reader.h"
#include "support/test_support.h"

namespace nubelia::test {

inline std::string write_text_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return path.string();
}

// Every delivered row, in order.
inline std::vector<imports::TabularRow> read_all(const std::string& path, const std::vector<std::string>& expected,
                                                 const imports::HeaderAliases* aliases = nullptr) {
  std::vector<imports::TabularRow> rows;
  imports::TabularReader::iter_rows(path, expected, aliases, [&](const imports::TabularRow& row) {
    rows.push_back(row);
    return true;
  });
  return rows;
}

// A workbook whose first sheet `fill` writes.
inline std::string write_workbook(const std::filesystem::path& path,
                                  const std::function<void(lxw_workbook*, lxw_worksheet*)>& fill) {
  lxw_workbook* book = workbook_new(path.string().c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Datos");
  fill(book, sheet);
  EXPECT_EQ(workbook_close(book), LXW_NO_ERROR);
  return path.string();
}

// A workbook of texts, one list per row.
inline std::string write_text_workbook(const std::filesystem::path& path,
                                       const std::vector<std::vector<std::string>>& rows) {
  return write_workbook(path, [&](lxw_workbook*, lxw_worksheet* sheet) {
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < rows[r].size(); ++c) {
        if (!rows[r][c].empty()) {
          worksheet_write_string(sheet, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), rows[r][c].c_str(),
                                 nullptr);
        }
      }
    }
  });
}

// One part of a workbook as unzip prints it.
inline std::string workbook_part(const std::string& workbook, const std::string& name) {
  const auto out = run_process({"unzip", "-p", workbook, name});
  EXPECT_EQ(out.exit_code, 0) << name;
  return out.out;
}

// What xmllint answers for an XPath expression over `xml` (written into `dir` to be read).
inline std::string xpath_of(const std::filesystem::path& dir, const std::string& xml, const std::string& expr) {
  const auto file = write_text_file(dir / "part.xml", xml);
  const auto out = run_process({"xmllint", "--xpath", expr, file});
  return out.out.ends_with('\n') ? out.out.substr(0, out.out.size() - 1) : out.out;
}

}  // namespace nubelia::test
