#pragma once
// The tax reports as files for spreadsheets: the quarterly invoice list and both register
// books as semicolon CSV (UTF-8 with BOM, CR LF, decimal comma, day/month/year dates), and
// the quarterly report as an XLSX workbook. Every file is written complete beside its
// destination and renamed over it, so a failed export leaves no partial file and an
// existing file at the path stays as it was.
#include <array>
#include <functional>
#include <string>

#include "services/reports/reports_service.h"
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

using InvoiceVisitor = std::function<void(const Json&)>;
// A quarterly report read row by row: called once, it hands each invoice of the quarter to
// the visitor in the list's order and answers the report's record (its figures; the
// `invoices` list is not read from it).
using QuarterlyReportPass = std::function<Json(const InvoiceVisitor&)>;
// An issued register read row by row: hands each invoice with its quarter (1 to 4) to the
// visitor and answers the register's annual totals.
using RegisterPass = std::function<Json(const std::function<void(int, const Json&)>&)>;

// The issued register CSV gathered row by row: each invoice's record goes under its
// quarter as it comes, whatever the order, and the file is written T1 to T4, then the
// annual total record. Only the records' text is held, never the invoices.
class RegisterCsv {
 public:
  void add(int quarter, const Json& invoice);
  // Writes the file (see ReportExportService) and returns the path.
  std::string write(const Json& annual_totals, const std::string& output_path) const;

 private:
  std::array<std::string, 4> quarters_;
};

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
  // The same files from reports read row by row, so that no year or quarter is held whole.
  std::string export_csv_from(const QuarterlyReportPass& report, const std::string& output_path) const;
  std::string export_register_csv_from(const RegisterPass& register_rows, const std::string& output_path) const;
  std::string export_xlsx_from(const QuarterlyReportPass& report, const std::string& output_path) const;
  // The quarter's files read from `reports` row by row (for_each_quarter_invoice).
  std::string export_csv_from(const ReportsService& reports, const QuarterlyReport& report,
                              const std::string& output_path) const;
  std::string export_xlsx_from(const ReportsService& reports, const QuarterlyReport& report,
                               const std::string& output_path) const;
};

}  // namespace nubelia
