#pragma once
// The import templates of products, customers and bank accounts: each layout's column
// keys and example rows, as a CSV file or a one-sheet workbook.
#include <string>
#include <vector>

#include "services/imports/tabular_types.h"

namespace nubelia::imports {

class MasterTemplates {
 public:
  static const std::vector<std::vector<std::string>> kProductsExampleRows;
  static const std::vector<std::vector<std::string>> kCustomersExampleRows;
  static const std::vector<std::vector<std::string>> kBanksExampleRows;
  // The header and example rows as a workbook (".xlsx", ".xlsm") or a CSV file; false on
  // any failure.
  static bool create_simple_template(const std::string& output_path, const std::string& sheet_title,
                                     const std::vector<std::string>& headers,
                                     const std::vector<std::vector<std::string>>& example_rows);
  static bool create_products_template(const std::string& output_path);
  static bool create_customers_template(const std::string& output_path);
  static bool export_bank_template(const std::string& output_path);
  // The products and customers CSV templates in `output_dir` (created when missing): done
  // with output_dir when both were written, else refused with output_dir or the failure.
  static CheckedText create_templates(const std::string& output_dir);
};

}  // namespace nubelia::imports
