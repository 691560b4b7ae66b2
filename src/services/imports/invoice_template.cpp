// The batch-invoice template: a workbook with drop-down lists, a hidden list sheet and an
// instructions sheet, or its CSV twin. Both are written to a temporary file in the target
// folder and renamed, so a failure never leaves a half-written template behind.
#include "services/imports/invoice_template.h"

#include <xlsxwriter.h>

#include <algorithm>

#include <filesystem>

#include <date/date.h>

#include "config/tax_rates.h"
#include "services/imports/import_layouts.h"
#include "services/imports/tabular_reader.h"
#include "services/imports/template_writing.h"
#include "utils/text.h"

namespace nubelia::imports {
namespace fs = std::filesystem;

namespace {

// The rates offered and the default one, from the rate list.
const std::string kVatRateGuide =
    joined_vat_rates(false, ", ", " o ") + " (porcentaje). Por defecto " + vat_rate_text(kDefaultVatRate) + ".";

// Each pair becomes one row of the instructions sheet, in this order. The 16 entries fill rows 1
// to 16, and the tips heading sits at the fixed row 18, so an 18th entry would land on that
// heading. The VAT text is a borrowed pointer into kVatRateGuide, which therefore has to be
// defined above this array and stay unchanged.
const std::pair<const char*, const char*> kGuide[] = {
    {"Referencia factura",
     "Clave de agrupación: las filas con la misma referencia forman UNA factura con varias líneas. Obligatorio."},
    {"NIF destinatario", "NIF / NIE / CIF español del destinatario (se valida el dígito de control). Obligatorio."},
    {"Nombre destinatario", "Nombre o razón social del destinatario. Obligatorio."},
    {"Dirección destinatario", "Dirección postal del destinatario. Recomendado."},
    {"Fecha emisión",
     "Fecha de la factura — DD/MM/AAAA, DD-MM-AAAA o AAAA-MM-DD. Obligatorio. (Columna de texto para que Excel no la "
     "reformatee.)"},
    {"Fecha vencimiento", "Fecha de vencimiento del pago, mismos formatos. Opcional."},
    {"Tipo de factura", "F1 completa · F2 simplificada · F3 sustitutiva. Por defecto F1."},
    {"Forma de pago",
     "01 transferencia bancaria · 02 efectivo · 03 tarjeta de crédito · 04 domiciliado · 05 plataforma online. "
     "Por defecto 01."},
    {"Concepto", "Texto de la línea de detalle — una fila por línea de la factura. Obligatorio."},
    {"Cantidad", "Número mayor que 0, con decimales si hace falta (1,5 horas). Obligatorio."},
    {"Precio unitario", "Precio por unidad, sin IVA. Decimal — se aceptan '.' y ','. Obligatorio."},
    {"% IVA", kVatRateGuide.c_str()},
    {"Canal de envío", "private (cliente particular) o public (Administración pública). Por defecto private."},
    {"Tipo de destinatario", "company (empresa) o individual (particular). Por defecto company."},
    {"Clave de régimen IVA",
     "ClaveRegimen VeriFactu 01..20 (p. ej. 07 = criterio de caja). En blanco → valor por defecto del emisor."},
    {"Email destinatario", "Dirección a la que enviar el PDF. En blanco → se busca en la lista de Clientes por NIF."}};

const char* const kTips[] = {
    "Guarda el archivo como .xlsx — el importador también lee .csv, pero .xlsx evita problemas de separadores, "
    "codificación y fechas US/EU.",
    "No cambies, borres ni reordenes la fila de encabezados de la hoja 'Facturas'.",
    "Las celdas con flecha de lista desplegable tienen valores fijos: elige uno. Las columnas opcionales pueden ir en "
    "blanco.",
    "Factura con varias líneas: repite la referencia y las columnas del destinatario en cada fila; solo cambian las "
    "columnas de la línea.",
    "En las listas puedes elegir el texto completo (p. ej. '02 - Efectivo'); el importador se queda solo con el "
    "código."};

// Position of a column key in the invoice layout, counted from 0. The key has to be one of
// kInvoicesHeaders: an unknown key gives the header count, which is the column just past the last
// one, and no error.
lxw_col_t column_index(const std::string& key) {
  const auto& headers = ImportLayouts::kInvoicesHeaders;
  return static_cast<lxw_col_t>(std::find(headers.begin(), headers.end(), key) - headers.begin());
}

}  // namespace

// Sample cells in the order of kInvoicesHeaders, one per column, since the workbook writer reads
// each row by column index up to the header count. `today` is cut at fixed offsets, so
// "2025-12-10" gives 2025, 12 and 10; text without digits there makes std::stoi throw.
std::vector<std::vector<std::string>> InvoiceTemplate::invoice_template_example_rows(const std::string& today) {
  const date::year_month_day day = date::year_month_day(date::sys_days(
      date::year{std::stoi(today.substr(0, 4))} / std::stoi(today.substr(5, 2)) / std::stoi(today.substr(8, 2))));
  // Starts from day 1, which exists in all months, so adding a month cannot give an invalid date,
  // and December rolls into the next year: 2025-12-10 leads to 2026-01-01, and the due date below
  // becomes 15/01/2026.
  const date::year_month_day next_month = day.year() / day.month() / 1 + date::months(1);
  const std::string today_text = date::format("%d/%m/%Y", date::sys_days(day));
  const std::string due_text = date::format("%d/%m/%Y", date::sys_days(next_month.year() / next_month.month() / 15));
  const std::string email = "facturas@example.com";
  // The first two rows share INV001 and differ only in the line columns, which shows how one
  // invoice gets two lines: 5 x 100.00 plus 1 x 250.00, 750.00 before VAT. The third row leaves
  // optional cells blank.
  return {
      {"INV001", "12345678Z", "Example Company S.L.", "Calle Mayor 1, Madrid", today_text, due_text, "F1", "01",
       "Consulting services", "5", "100.00", "21", "private", "company", "07", email},
      {"INV001", "12345678Z", "Example Company S.L.", "Calle Mayor 1, Madrid", today_text, due_text, "F1", "01",
       "Travel expenses", "1", "250.00", "21", "private", "company", "07", email},
      {"INV002", "B87654323", "Another Client S.L.", "Av. Principal 10, Barcelona", today_text, "", "F1", "02",
       "Software license", "1", "500.00", "21", "", "individual", "", ""},
  };
}

// Chooses the format from the output path; whatever is_xlsx does not accept is written as CSV.
// Both formats carry the same Spanish headers and example rows. A failure while writing the CSV is
// returned as false.
bool InvoiceTemplate::create_invoices_template(const std::string& output_path) {
  if (TabularReader::is_xlsx(output_path)) return create_invoices_template_xlsx(output_path);
  try {
    std::vector<std::vector<std::string>> lines = {ImportLayouts::kInvoicesHeadersEs};
    for (auto& row : invoice_template_example_rows(madrid_today_text())) lines.push_back(std::move(row));
    write_csv_file(output_path, lines, true);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Fills the invoice sheet first, then the hidden list sheet, the validations that refer to it, and
// the instructions. The checks at the top return false before a workbook exists.
bool InvoiceTemplate::create_invoices_template_xlsx(const std::string& output_path) {
  const fs::path target(output_path);
  std::error_code ec;
  // A bare file name has no parent path, so the current folder is checked instead. With the error
  // code, a failed lookup counts as "not a folder" and does not throw.
  if (!fs::is_directory(target.has_parent_path() ? target.parent_path() : fs::path("."), ec)) return false;
  const fs::path temporary = temporary_beside(target);
  const std::string temporary_name = temporary.string();
  lxw_workbook* workbook = workbook_new(temporary_name.c_str());
  if (!workbook) return false;
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Facturas");

  lxw_format* header = template_header_format(workbook);
  // The labels come from kInvoicesHeadersEs, while validations find their columns through
  // kInvoicesHeaders. The two lists must keep the same order, or a drop-down would sit under the
  // wrong label.
  for (lxw_col_t c = 0; c < ImportLayouts::kInvoicesHeadersEs.size(); ++c) {
    worksheet_write_string(sheet, 0, c, ImportLayouts::kInvoicesHeadersEs[c].c_str(), header);
  }
  worksheet_set_row(sheet, 0, 30, nullptr);
  worksheet_freeze_panes(sheet, 1, 0);
  worksheet_autofilter(sheet, 0, 0, 0, static_cast<lxw_col_t>(ImportLayouts::kInvoicesHeaders.size() - 1));

  // Column formats cover the example rows and the empty cells down to the last validated row.
  std::vector<lxw_format*> formats(ImportLayouts::kInvoicesHeaders.size(), nullptr);
  // `formats` has one slot per header and is indexed here by kInvoiceColumns, so that list must
  // not be longer than the headers. A column without a number format keeps a null slot.
  for (lxw_col_t c = 0; c < ImportLayouts::kInvoiceColumns.size(); ++c) {
    const InvoiceColumn& column = ImportLayouts::kInvoiceColumns[c];
    worksheet_set_column(sheet, c, c, column.width, nullptr);
    if (!column.format.empty()) {
      formats[c] = workbook_add_format(workbook);
      format_set_num_format(formats[c], column.format.c_str());
    }
  }
  const auto rows = invoice_template_example_rows(madrid_today_text());
  // Row 0 holds the headers, so sheet row r takes example r - 1; with three examples, rows 1 to 3
  // are filled and the blanks start at row 4. The last row is the same one the validations end at.
  for (lxw_row_t r = 1; r <= static_cast<lxw_row_t>(ImportLayouts::kXlsxValidationRows - 1); ++r) {
    for (lxw_col_t c = 0; c < ImportLayouts::kInvoicesHeaders.size(); ++c) {
      const bool example = r <= rows.size();
      const std::string value = example ? rows[r - 1][c] : std::string();
      if (!value.empty()) {
        // Amounts and dates are written as text too, so "100.00" is stored as those characters and
        // not as a number.
        worksheet_write_string(sheet, r, c, value.c_str(), formats[c]);
      } else if (formats[c]) {
        // A formatted blank makes a value typed here later take the column's format. Columns
        // without a format need no cell, as libxlsxwriter ignores a blank that has none.
        worksheet_write_blank(sheet, r, c, formats[c]);
      }
    }
  }

  lxw_worksheet* lists = workbook_add_worksheet(workbook, "Listas");
  worksheet_hide(lists);
  worksheet_write_string(lists, 0, 0, "ClaveRegimen", nullptr);
  const auto& regimes = ImportLayouts::xlsx_clave_regimen_options();
  for (lxw_row_t r = 0; r < regimes.size(); ++r) worksheet_write_string(lists, r + 1, 0, regimes[r].c_str(), nullptr);
  // The options start below the heading, in sheet row 2, so 20 of them would give
  // Listas!$A$2:$A$21. The sheet name is repeated in this text and must change together with the
  // sheet. A range also avoids Excel's 255-character limit for lists written inside the
  // validation.
  const std::string regime_range = "Listas!$A$2:$A$" + std::to_string(regimes.size() + 1);

  // Puts a drop-down on one column below the header. `formula` is either a quoted comma list or a
  // cell range. libxlsxwriter copies the strings during the call, so the casts and short-lived
  // arguments are enough. It rejects titles over 32 characters and messages over 255, and the
  // column key serves as the input title.
  auto add_list_dv = [&](const std::string& col_name, const std::string& formula) {
    const lxw_col_t col = column_index(col_name);
    lxw_data_validation dv{};
    dv.validate = LXW_VALIDATION_TYPE_LIST_FORMULA;
    dv.value_formula = const_cast<char*>(formula.c_str());
    dv.ignore_blank = LXW_VALIDATION_ON;
    dv.show_error = LXW_VALIDATION_ON;
    dv.error_type = LXW_VALIDATION_ERROR_TYPE_STOP;
    dv.error_title = const_cast<char*>("Valor no válido");
    dv.error_message =
        const_cast<char*>("Elige un valor de la lista (o déjalo en blanco para usar el valor por defecto).");
    dv.input_title = const_cast<char*>(col_name.c_str());
    dv.input_message = const_cast<char*>("Elige un valor de la lista. En blanco = valor por defecto.");
    dv.show_input = LXW_VALIDATION_ON;
    worksheet_data_validation_range(sheet, 1, col, ImportLayouts::kXlsxValidationRows - 1, col, &dv);
  };
  // Options a and b become "a,b" inside double quotes, which Excel reads as a literal list. A
  // comma within an option would split it into two choices.
  for (const auto& [key, options] : ImportLayouts::xlsx_dropdowns()) {
    std::string joined;
    for (const std::string& o : options) joined += (joined.empty() ? "" : ",") + o;
    add_list_dv(key, "\"" + joined + "\"");
  }
  add_list_dv("clave_regimen", regime_range);

  // Compares a numeric column with 0 using the given criteria. The error type stays zero from the
  // initialiser, which is the stop type, so Excel refuses a wrong entry.
  auto add_number_dv = [&](const char* key, lxw_validation_types type, lxw_validation_criteria criteria,
                           const char* title, const char* message) {
    lxw_data_validation dv{};
    dv.validate = type;
    dv.criteria = criteria;
    dv.value_number = 0;
    dv.ignore_blank = LXW_VALIDATION_ON;
    dv.show_error = LXW_VALIDATION_ON;
    dv.error_title = const_cast<char*>(title);
    dv.error_message = const_cast<char*>(message);
    dv.show_input = LXW_VALIDATION_OFF;
    const lxw_col_t col = column_index(key);
    worksheet_data_validation_range(sheet, 1, col, ImportLayouts::kXlsxValidationRows - 1, col, &dv);
  };
  // Quantity must be above 0, so 0.5 passes and 0 is refused; the price below may be exactly 0.
  add_number_dv("quantity", LXW_VALIDATION_TYPE_DECIMAL, LXW_VALIDATION_CRITERIA_GREATER_THAN, "Cantidad no válida",
                "La cantidad debe ser un número mayor que 0.");
  add_number_dv("unit_price", LXW_VALIDATION_TYPE_DECIMAL, LXW_VALIDATION_CRITERIA_GREATER_THAN_OR_EQUAL_TO,
                "Precio no válido", "El precio unitario no puede ser negativo.");

  lxw_worksheet* guide = workbook_add_worksheet(workbook, "Instrucciones");
  lxw_format* bold = workbook_add_format(workbook);
  format_set_bold(bold);
  worksheet_set_column(guide, 0, 0, 24, nullptr);
  worksheet_set_column(guide, 1, 1, 95, nullptr);
  worksheet_write_string(guide, 0, 0, "Columna", bold);
  worksheet_write_string(guide, 0, 1, "Qué poner / valores admitidos", bold);
  lxw_row_t r = 1;
  // Label and text share a row; only the second write moves `r` on.
  for (const auto& [label, text] : kGuide) {
    worksheet_write_string(guide, r, 0, label, nullptr);
    worksheet_write_string(guide, r++, 1, text, nullptr);
  }
  // Fixed position: the guide ends at row 16, which leaves row 17 empty before this heading.
  worksheet_write_string(guide, 18, 0, "Consejos", bold);
  r = 19;
  for (const char* tip : kTips) worksheet_write_string(guide, r++, 1, tip, nullptr);

  // Makes the workbook open on the invoice sheet, where the user fills in the rows.
  worksheet_activate(sheet);
  return finish_workbook(workbook, temporary, target);
}

}  // namespace nubelia::imports
