#pragma once
// The tax reports as files for spreadsheets: the quarterly invoice list and both register
// books as semicolon CSV (UTF-8 with BOM, CR LF, decimal comma, day/month/year dates), and
// the quarterly report as an XLSX workbook. Every file is written complete beside its
// destination and renamed over it, so a failed export leaves no partial file and an
// existing file at the path stays as it was.
#include <array>
#include <string>

#include "utils/json.h"

namespace nubelia {

struct CsvColumn {
  const char* header;
  const char* key;
};

extern const std::array<CsvColumn, 12> kCsvColumns;
extern const std::array<CsvColumn, 10> kRegisterCsvColumns;
extern const std::array<CsvColumn, 11> kReceivedRegisterCsvColumns;

// The twelve cells of kCsvColumns for one stored invoice record. A first line whose
// vat_rate is null or not a number gives an empty rate cell rather than failing.
Json prepare_row(const Json& inv);

// "1234,50": two decimals (ties to even), no grouping, a decimal comma.
std::string format_decimal_es(double value);

class ReportExportService {
 public:
  // Each writes its file at `output_path` (its folder must exist), replacing a file there,
  // and returns the path. Failures throw and leave no file behind.
  std::string export_csv(const Json& report_data, const std::string& output_path) const;
  std::string export_register_csv(const Json& register_data, const std::string& output_path) const;
  std::string export_received_register_csv(const Json& register_data, const std::string& output_path) const;
  // Sheets "Facturas" (the invoices, a TOTALES row of SUM formulas, auto-filter) and
  // "Resumen" (VAT by rate, clients, IRPF, the year so far).
  std::string export_xlsx(const Json& report_data, const std::string& output_path) const;
};

}  // namespace nubelia
