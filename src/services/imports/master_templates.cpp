// The import templates of products, customers and bank accounts: the layout's column keys
// and two example rows, as a CSV file or a one-sheet workbook.
#include "services/imports/master_templates.h"

#include <filesystem>

#include "services/imports/import_layouts.h"
#include "services/imports/tabular_reader.h"
#include "services/imports/template_writing.h"

namespace nubelia::imports {
namespace fs = std::filesystem;

// Cells follow kProductsHeaders. The second row shows a VAT-included price: import_products
// divides 60.50 by 1.21 and stores 50.00. Its stock cells are empty because stock is off.
const std::vector<std::vector<std::string>> MasterTemplates::kProductsExampleRows = {
    {"PROD001", "Example Product", "100.00", "21", "no", "yes", "25", "5", "Sample product"},
    {"PROD002", "Service Fee", "60.50", "21", "yes", "no", "", "",
     "Monthly service, price is VAT-included (net 50.00)"},
};

// Both tax numbers have correct control characters, which validate_customer_row checks: 12345678
// modulo 23 is 14, the position of Z in the NIF letter table.
const std::vector<std::vector<std::string>> MasterTemplates::kCustomersExampleRows = {
    {"12345678Z", "Example Company S.L.", "Calle Mayor 1, Madrid", "contacto@example.com", "+34 912345678",
     "VIP client"},
    {"B87654323", "Another Client S.L.", "Av. Principal 10, Barcelona", "facturas@example.org", "+34 933456789", ""},
};

// The two IBANs differ because import_banks refuses a repeat within a file. Both have 24
// characters, inside the 15 to 34 that validate_bank_row accepts.
const std::vector<std::vector<std::string>> MasterTemplates::kBanksExampleRows = {
    {"Main account", "Banco Santander", "ES9121000418450200051332", "BSCHESMM"},
    {"Backup account", "CaixaBank", "ES7621000813610123456789", "CAIXESBB"},
};

// Shared writer behind the three kinds of template: the path decides between CSV and a workbook,
// and an exception in either branch becomes false. `headers` are the column keys, and the cells of
// each example row must follow their order.
bool MasterTemplates::create_simple_template(const std::string& output_path, const std::string& sheet_title,
                                             const std::vector<std::string>& headers,
                                             const std::vector<std::vector<std::string>>& example_rows) {
  try {
    if (!TabularReader::is_xlsx(output_path)) {
      std::vector<std::vector<std::string>> lines = {headers};
      lines.insert(lines.end(), example_rows.begin(), example_rows.end());
      write_csv_file(output_path, lines, false);
      return true;
    }
    const fs::path target(output_path);
    std::error_code ec;
    // libxlsxwriter reports a missing folder only when closing; look first.
    if (!fs::is_directory(target.has_parent_path() ? target.parent_path() : fs::path("."), ec)) return false;
    const fs::path temporary = temporary_beside(target);
    lxw_workbook* workbook = workbook_new(temporary.string().c_str());
    if (!workbook) return false;
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, sheet_title.c_str());
    if (!sheet) {
      // finish_workbook is not reached on this path, so the workbook has to be released here.
      lxw_workbook_free(workbook);
      return false;
    }
    lxw_format* header = template_header_format(workbook);
    for (lxw_col_t c = 0; c < headers.size(); ++c) {
      worksheet_write_string(sheet, 0, c, headers[c].c_str(), header);
      worksheet_set_column(sheet, c, c, 24, nullptr);
    }
    worksheet_set_row(sheet, 0, 24, nullptr);
    worksheet_freeze_panes(sheet, 1, 0);
    // Examples start one row down, below the headers: example 0 goes to sheet row 1. Values are
    // written as text, and empty ones leave no cell.
    for (lxw_row_t r = 0; r < example_rows.size(); ++r) {
      for (lxw_col_t c = 0; c < example_rows[r].size(); ++c) {
        if (!example_rows[r][c].empty()) worksheet_write_string(sheet, r + 1, c, example_rows[r][c].c_str(), nullptr);
      }
    }
    return finish_workbook(workbook, temporary, target);
  } catch (const std::exception&) {
    return false;
  }
}

bool MasterTemplates::create_products_template(const std::string& output_path) {
  return create_simple_template(output_path, "Productos", ImportLayouts::kProductsHeaders, kProductsExampleRows);
}

bool MasterTemplates::create_customers_template(const std::string& output_path) {
  return create_simple_template(output_path, "Clientes", ImportLayouts::kCustomersHeaders, kCustomersExampleRows);
}

bool MasterTemplates::export_bank_template(const std::string& output_path) {
  return create_simple_template(output_path, "Bancos", ImportLayouts::kBanksHeaders, kBanksExampleRows);
}

// Writes the product and customer templates as CSV into one folder and returns that folder's path.
// Bank accounts are not part of this set.
CheckedText MasterTemplates::create_templates(const std::string& output_dir) {
  try {
    // Creates missing parent folders as well and accepts a folder that already exists; a failure
    // throws and is returned below with its own text.
    fs::create_directories(output_dir);
    const bool products = create_products_template((fs::path(output_dir) / "products_template.csv").string());
    const bool customers = create_customers_template((fs::path(output_dir) / "customers_template.csv").string());
    // Both files are attempted before this test, so one may exist even when the call is refused.
    // The refusal carries the folder, as the bool results hold no reason.
    if (!products || !customers) return {ImportRefusal::write_failed, output_dir};
    return output_dir;
  } catch (const std::exception& e) {
    return {ImportRefusal::write_failed, e.what()};
  }
}

}  // namespace nubelia::imports
