#pragma once
// The rows of a batch-invoice file: each row checked, its dates read, and the rows that
// share a reference grouped into one invoice mapping for batch issuing.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/imports/tabular_types.h"
#include "utils/json.h"

namespace nubelia::imports {

class BatchInvoiceRows {
 public:
  // (invoice mappings, error lines); never throws, but with `whole_file_checked` a file over
  // an import ceiling throws ImportLimitError before a row is read. `refused_rows`, when
  // given, receives how many rows the checks refused (each has its "Row N: ..." line).
  static std::pair<Json, std::vector<std::string>> parse_invoices_csv(const std::string& csv_path,
                                                                      int* refused_rows = nullptr,
                                                                      bool whole_file_checked = false);
  static Check validate_invoice_row(const TabularRow& row, int row_num);
  // The day of a DD/MM/YYYY, DD-MM-YYYY or YYYY-MM-DD text as "YYYY-MM-DD"; nullopt otherwise.
  static std::optional<std::string> parse_date(std::string_view date_str);
  // One invoice from the rows of one reference; null Json when refused (a line appended).
  // `today` is "YYYY-MM-DD" on the Madrid calendar.
  static Json build_invoice_from_rows(const std::string& invoice_ref, const std::vector<TabularRow>& rows,
                                      std::vector<std::string>& errors, const std::string& today);
};

}  // namespace nubelia::imports
