#pragma once
// The streaming reader of the first sheet of an XLSX workbook. Workbooks come from
// outside, so every part is read under the ceilings of XlsxLimits and the XML is parsed
// without network, DTDs or entity expansion. TabularReader::iter_rows hands it the files
// whose suffix names a workbook.
#include <string>
#include <vector>

#include "services/imports/tabular_types.h"

namespace nubelia::imports {

class XlsxReader {
 public:
  // Throws FileNotFoundError("File not found: <path>") when nothing is there, as the CSV
  // reader does.
  static void iter_rows(const std::string& path, const std::vector<std::string>& expected_headers,
                        const HeaderAliases* header_aliases, const RowVisitor& visit, const XlsxLimits& limits = {});
};

}  // namespace nubelia::imports
