#pragma once
// The file service of tabular imports: reads CSV and XLSX files row by row, checks and
// groups batch-invoice rows, imports products, customers and bank accounts, exports
// products and customers, and writes the import templates. It keeps no state: every
// operation is static, so page calls on several threads share nothing.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/errors.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {
class BankAccountStore;
class CustomerStore;
class ProductStore;
}  // namespace nubelia

namespace nubelia::imports {

// One data row: canonical column name (or the file's own header) to trimmed cell text.
using TabularRow = std::map<std::string, std::string, std::less<>>;
// Normalised header label to canonical column name.
using HeaderAliases = std::map<std::string, std::string, std::less<>>;
// Called once per delivered row; answering false stops the reading.
using RowVisitor = std::function<bool(const TabularRow&)>;

// CSV text that breaks the reader's rules; reported apart from other failures.
class CsvFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A cell that does not read as a number after cleaning.
class InvalidNumberError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// A workbook refused before or while reading: damaged, hostile or over a size limit.
class WorkbookError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ceilings of every import read through iter_rows(), CSV or XLSX: the data rows after the
// header, and the file's own bytes. A file over either is refused before a row is stored.
inline constexpr std::uint64_t kMaxImportRows = 100'000;
inline constexpr std::uint64_t kMaxImportBytes = 64ull << 20;  // 64 MiB

// A file over an import ceiling. `reason` is "too_many_rows" or "file_too_large"; the text
// names the ceiling.
class ImportLimitError : public std::runtime_error {
 public:
  ImportLimitError(std::string reason, const std::string& what)
      : std::runtime_error(what), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The observer of an import's progress (the page's progress events): told the number of
// rows handled so far. It only hears; nothing of the import depends on it.
using ImportProgressObserver = std::function<void(std::int64_t rows)>;

// Ceilings for workbooks that come from outside (zip bombs, entity attacks, huge sheets).
struct XlsxLimits {
  std::uint64_t max_entries = 10'000;
  std::uint64_t max_entry_bytes = 256ull << 20;  // one inflated part
  std::uint64_t max_total_bytes = 512ull << 20;  // every part read, inflated
  std::uint64_t max_ratio = 200;                 // inflated / compressed, for parts over 1 MiB
  std::uint64_t max_rows = 1'048'576;
  std::uint64_t max_cells = 20'000'000;
  std::uint64_t max_shared_strings = 5'000'000;
};

// Why a value, a row or a file of the imports was refused.
enum class ImportRefusal {
  missing,       // a required value is empty
  invalid,       // a value of the wrong form or out of range
  duplicate,     // a value an earlier row of the file already had
  write_failed,  // a file could not be written
};
// The check of a row or a value: done, or the refusal with its text.
using Check = Outcome<void, ImportRefusal>;
// A check or a file operation that says something when done: the control letter of a tax
// number, the message of an export, the folder of the templates.
using CheckedText = Outcome<std::string, ImportRefusal>;
// The result of an import: (rows stored, error lines in the order they arose).
using ImportResult = std::pair<int, std::vector<std::string>>;

class CsvService {
 public:
  // ---- layouts -------------------------------------------------------------------------
  static const std::vector<std::string> kProductsHeaders;
  static const std::vector<std::string> kCustomersHeaders;
  static const std::vector<std::string> kBanksHeaders;
  static const std::vector<std::string> kInvoicesHeaders;
  static const std::vector<std::string> kInvoicesHeadersEs;
  static const std::array<std::string_view, 2> kShippingChannelValues;
  static const std::array<std::string_view, 2> kRecipientTypeValues;
  static const std::vector<std::string> kClaveRegimenValues;
  static constexpr std::string_view kNifLetters = "TRWAGMYFPDXBNJZSQVHLCKE";
  static const HeaderAliases& invoice_header_aliases();
  // Option texts of the coded batch-invoice columns, in the order they are offered.
  static const std::vector<std::pair<std::string, std::vector<std::string>>>& xlsx_dropdowns();
  static const std::vector<std::string>& xlsx_clave_regimen_options();
  static constexpr int kXlsxValidationRows = 1000;

  // ---- reading rows ----------------------------------------------------------------------
  static bool is_xlsx(std::string_view path);
  // Both readers throw FileNotFoundError("File not found: <path>") when nothing is there.
  static void iter_csv_rows(const std::string& path, const std::vector<std::string>& expected_headers,
                            const HeaderAliases* header_aliases, const RowVisitor& visit);
  static void iter_xlsx_rows(const std::string& path, const std::vector<std::string>& expected_headers,
                             const HeaderAliases* header_aliases, const RowVisitor& visit,
                             const XlsxLimits& limits = {});
  // The reader that the path's suffix chooses, under kMaxImportBytes and kMaxImportRows
  // (ImportLimitError past either).
  static void iter_rows(const std::string& path, const std::vector<std::string>& expected_headers,
                        const HeaderAliases* header_aliases, const RowVisitor& visit);
  // iter_rows, with a failure of the file appended to `errors` as its one closing line
  // ("File not found: ", "CSV error: " or "Error: "); false then. With `whole_file_checked`
  // the file is first read through as count_import_rows does, so that one over a ceiling
  // throws ImportLimitError before a row is delivered.
  static bool iter_rows_reporting(const std::string& path, const std::vector<std::string>& expected_headers,
                                  const HeaderAliases* header_aliases, const RowVisitor& visit,
                                  std::vector<std::string>& errors, bool whole_file_checked = false);
  // The data rows of the file, read through without keeping them; throws ImportLimitError
  // past a ceiling, and the reader's failures as iter_rows() does. A page import asks this
  // first, so that a file over a ceiling is refused whole.
  static std::uint64_t count_import_rows(const std::string& path);

  // ---- cell converters -------------------------------------------------------------------
  static double to_float(std::string_view value, double default_value = 0.0);
  static std::int64_t to_int(std::string_view value, std::int64_t default_value = 0);
  static bool to_bool(std::string_view value);
  static std::string strip_label(std::string_view value);

  // ---- tax number ------------------------------------------------------------------------
  // Done with the control letter (empty for a CIF).
  static CheckedText validate_spanish_nif(std::string_view nif);

  // ---- batch invoices --------------------------------------------------------------------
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

  // ---- products, customers and bank accounts -------------------------------------------
  // Each stores the valid rows (insert or update) in one transaction, a savepoint per row,
  // and never throws: a row the store refuses is listed and the rest are stored. Customer
  // NIFs are stored in normalize_nif form, as the page stores them.
  // `progress`, when given, hears every kImportProgressStep rows.
  static constexpr int kImportProgressStep = 100;
  static ImportResult import_products(const std::string& csv_path, const ProductStore& products,
                                      bool allow_stock = true, const ImportProgressObserver& progress = {});
  static ImportResult import_customers(const std::string& csv_path, const CustomerStore& customers,
                                       const ImportProgressObserver& progress = {});
  // An empty issuer NIF is refused with one "Error: " line: an account belongs to an issuer.
  static ImportResult import_banks(const std::string& file_path, const BankAccountStore& accounts,
                                   const std::string& issuer_nif, const std::string& issuer_name,
                                   const ImportProgressObserver& progress = {});
  static Check validate_product_row(const TabularRow& row);
  static Check validate_customer_row(const TabularRow& row);
  static Check validate_bank_row(const TabularRow& row);
  // Upper case, without blanks and hyphens.
  static std::string normalise_iban(std::string_view raw);

  // Done with "Exported <n> products|customers", or refused with the failure text; never throws.
  static CheckedText export_products(const std::string& output_path, const ProductStore& products);
  static CheckedText export_customers(const std::string& output_path, const CustomerStore& customers);

  // ---- templates -------------------------------------------------------------------------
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

  static bool create_invoices_template(const std::string& output_path);
  static bool create_invoices_template_xlsx(const std::string& output_path);
  // `today` is "YYYY-MM-DD"; the rows carry it and the due date as DD/MM/YYYY.
  static std::vector<std::vector<std::string>> invoice_template_example_rows(const std::string& today);
};

// The text of the row's `key` column; the empty text when the row has no such column.
const std::string& row_cell(const TabularRow& row, std::string_view key);
// Throws FileNotFoundError("File not found: <path>") when nothing is there, and a plain
// failure for a folder, a named pipe, a device or a socket: only a regular file is read,
// so a pipe never blocks a reader and a device never feeds it without end.
void require_regular_file(const std::string& path);
// Any cell text trimmed of Unicode white space.
std::string safe_str(std::string_view value);
// Header labels made comparable: lower case, NFKD, no combining marks, blanks collapsed.
std::string norm_header(std::string_view value);
// A double as the shortest text that reads back the same: "21.0", "100.5", "1e-05".
std::string float_text(double value);
// Today's date on the Madrid calendar as "YYYY-MM-DD".
std::string madrid_today_text();

}  // namespace nubelia::imports
