#pragma once
// The batch-invoice template: a workbook with drop-down lists, a hidden list sheet and an
// instructions sheet, or its CSV twin, both with example rows dated today.
#include <string>
#include <vector>

namespace nubelia::imports {

class InvoiceTemplate {
 public:
  static bool create_invoices_template(const std::string& output_path);
  static bool create_invoices_template_xlsx(const std::string& output_path);
  // `today` is "YYYY-MM-DD"; the rows carry it and the due date as DD/MM/YYYY.
  static std::vector<std::vector<std::string>> invoice_template_example_rows(const std::string& today);
};

}  // namespace nubelia::imports
