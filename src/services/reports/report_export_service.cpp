/*
 * Turns invoice and spending records into CSV text or an XLSX workbook and puts the result at the
 * caller's path. Invoices arrive one at a time through a visitor: overloads given a whole list or
 * the reports service wrap it as such a pass, so the quarterly CSV and the workbook each have one
 * writing path. prepare_row flattens an invoice into named cells, and the column tables pick the
 * cells and their order; received spendings are flattened separately. A record that cannot be read
 * throws, which ends the export before the target is replaced.
 */
#include "services/reports/report_export_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <xlsxwriter.h>

#include "models/value_readers.h"
#include "services/reports/reports_service.h"
#include "services/storage/stored_as_written.h"
#include "services/verifactu/export_archive.h"
#include "utils/atomic_file.h"
#include "utils/numbers.h"

namespace nubelia {

// The order matters beyond the CSV: InvoiceSheet relies on positions 5 to 10 being the numeric
// cells, and its column letters, widths and filter range follow the same twelve places. Each key
// must be one that prepare_row fills.
const std::array<CsvColumn, 12> kCsvColumns = {{{"NumFactura", "full_invoice_number"},
                                                {"FechaEmision", "issue_date"},
                                                {"NIFCliente", "_recipient_nif"},
                                                {"NombreCliente", "_recipient_name"},
                                                {"Descripcion", "_description"},
                                                {"BaseImponible", "_subtotal"},
                                                {"TipoIVA", "_vat_rate"},
                                                {"CuotaIVA", "_vat_amount"},
                                                {"TipoRetencion", "irpf_rate"},
                                                {"Retencion", "_irpf_amount"},
                                                {"Total", "_total"},
                                                {"EstadoVerifactu", "aeat_status"}}};

// The cells come from prepare_row, except _quarter and invoice_type, which RegisterCsv::add puts
// in. The first column also carries the label of the annual total record.
const std::array<CsvColumn, 10> kRegisterCsvColumns = {{{"Trimestre", "_quarter"},
                                                        {"NumFactura", "full_invoice_number"},
                                                        {"FechaEmision", "issue_date"},
                                                        {"NIFCliente", "_recipient_nif"},
                                                        {"NombreCliente", "_recipient_name"},
                                                        {"BaseImponible", "_subtotal"},
                                                        {"TipoIVA", "_vat_rate"},
                                                        {"CuotaIVA", "_vat_amount"},
                                                        {"TipoFactura", "invoice_type"},
                                                        {"EstadoVerifactu", "aeat_status"}}};

// Keys without an underscore carry the spending's own member names; _quarter and _issue_date are
// made during the export. The total record fills the same keys, so renaming one means changing
// both places.
const std::array<CsvColumn, 11> kReceivedRegisterCsvColumns = {{{"Trimestre", "_quarter"},
                                                                {"NumFactura", "invoice_number"},
                                                                {"FechaEmision", "_issue_date"},
                                                                {"NIFProveedor", "supplier_nif"},
                                                                {"NombreProveedor", "supplier_name"},
                                                                {"BaseImponible", "base"},
                                                                {"TipoIVA", "vat_rate"},
                                                                {"CuotaIVA", "vat_amount"},
                                                                {"TipoRetencion", "irpf_rate"},
                                                                {"Retencion", "irpf_amount"},
                                                                {"Total", "total"}}};

namespace {

constexpr unsigned kExportMode = 0644;  // a file the user saved, as any other document

// The member `key` of a report record the export reads, or `fallback` when it is missing,
// null or an empty dictionary.
const Json& member_or(const Json& record, const char* key, const Json& fallback) {
  if (!record.is_object()) throw InvalidValueError(std::string("Expected a dictionary holding ") + key);
  const Json* value = model_values::find(record, key);
  // The result refers into the record or to the fallback itself, so both must outlive it; that is
  // why the callers keep static empty values. An empty dictionary counts as none even where a list
  // is expected, while any other value of the wrong type is left for the caller to refuse.
  return value == nullptr || value->is_null() || (value->is_object() && value->empty()) ? fallback : *value;
}

// The member `key` as a list (see member_or: none is the empty list).
const Json& list_at(const Json& record, const char* key) {
  static const Json empty = Json::array();
  const Json& value = member_or(record, key, empty);
  if (!value.is_array()) throw InvalidValueError(std::string(key) + " must be a list");
  return value;
}

// The member `key` as a dictionary (see member_or: none is the empty dictionary).
const Json& record_at(const Json& record, const char* key) {
  static const Json empty = Json::object();
  const Json& value = member_or(record, key, empty);
  if (!value.is_object()) throw InvalidValueError(std::string(key) + " must be a dictionary");
  return value;
}

// Every number gets two decimals, so a rate of 21 becomes "21,00"; a count has to be passed as
// text to escape this. Numbers skip csv_field because their comma does not clash with the
// semicolon separator. Null gives an empty cell.
std::string csv_cell(const Json& value) {
  if (value.is_number()) return format_decimal_es(value.get<double>());
  if (value.is_null()) return {};
  return csv_field(model_values::printed(value));
}

// The column table drives the record, not the row: a key the row lacks leaves its cell empty but
// still gets its separator, so every record has the same number of fields. Keys of the row that
// are not in the table are ignored.
template <size_t N>
void append_record(std::string& out, const std::array<CsvColumn, N>& columns, const Json& row) {
  bool first = true;
  for (const auto& column : columns) {
    if (!first) out += ';';
    first = false;
    auto it = row.find(column.key);
    if (it != row.end()) out += csv_cell(*it);
  }
  out += "\r\n";
}

// The header line is made as an ordinary record whose value under each key is that column's title,
// so titles and data share one order and one quoting rule. The byte order mark has to be the very
// first bytes of the file, so this text must come before all records.
template <size_t N>
std::string csv_start(const std::array<CsvColumn, N>& columns) {
  std::string out = "\xEF\xBB\xBF";
  Json header = Json::object();
  for (const auto& column : columns) header[column.key] = column.header;
  append_record(out, columns, header);
  return out;
}

// The annual total record: "TOTAL ANUAL", the count text and the given amounts.
template <size_t N>
Json total_record(const std::array<CsvColumn, N>& columns, const char* count_key, const Json& totals) {
  Json row = Json::object();
  row[columns[0].key] = "TOTAL ANUAL";
  // A missing or null count is written as 0. The caller adds the amounts to the returned row, and
  // the columns it leaves unset come out empty.
  const Json& count = totals.contains("count") && !totals["count"].is_null() ? totals["count"] : Json(0);
  row[count_key] = model_values::printed(count) + " facturas";
  return row;
}

// A missing total becomes 0.0, so the cell shows "0,00" and not an empty field.
double total_at(const Json& totals, const char* key) { return totals.contains(key) ? stored_amount(totals[key]) : 0.0; }

// ---- XLSX --------------------------------------------------------------------------

struct WorkbookCloser {
  // workbook_close both writes the file and frees the workbook. Its error is dropped here, which
  // is acceptable only while another exception is unwinding; the normal path releases the pointer
  // and checks the result itself.
  void operator()(lxw_workbook* wb) const { workbook_close(wb); }
};

// libxlsxwriter reports failures by return code, so each write goes through here to become an
// exception instead of a silently missing cell.
void check(lxw_error err, const char* what) {
  if (err != LXW_NO_ERROR) throw std::runtime_error(std::string(what) + ": " + lxw_strerror(err));
}

// Each call makes a new format, so a caller may add a fill or an alignment without changing
// another style. The workbook owns the format and frees it on closing.
lxw_format* font_format(lxw_workbook* wb, double size, lxw_color_t color = LXW_COLOR_UNSET) {
  lxw_format* f = workbook_add_format(wb);
  format_set_bold(f);
  format_set_font_size(f, size);
  if (color != LXW_COLOR_UNSET) format_set_font_color(f, color);
  return f;
}

// Both colours get the same value, so the fill looks the same whichever of the two a solid pattern
// shows.
void solid_fill(lxw_format* f, lxw_color_t color) {
  format_set_pattern(f, LXW_PATTERN_SOLID);
  format_set_bg_color(f, color);
  format_set_fg_color(f, color);
}

// The pattern uses the file format's fixed notation, comma for grouping and point for decimals,
// and the spreadsheet shows it by the user's locale. The cell itself stays a number, so SUM works
// on it.
constexpr const char* kCurrencyFormat = "#,##0.00 \xE2\x82\xAC";

// The formats both sheets share, made once per workbook. The pointers belong to that workbook and
// are dead once it is closed.
struct XlsxStyles {
  lxw_format* header;        // header font and fill, centred (Facturas)
  lxw_format* header_plain;  // header font and fill (Resumen)
  lxw_format* border;
  lxw_format* rate;
  lxw_format* amount;
  lxw_format* totals_label;
  lxw_format* totals_cell;
  lxw_format* section;
  lxw_format* bold;
  lxw_format* currency;

  explicit XlsxStyles(lxw_workbook* wb) {
    header_plain = font_format(wb, 10, 0xFFFFFF);
    solid_fill(header_plain, 0x0078D4);
    header = font_format(wb, 10, 0xFFFFFF);
    solid_fill(header, 0x0078D4);
    format_set_align(header, LXW_ALIGN_CENTER);
    border = workbook_add_format(wb);
    rate = workbook_add_format(wb);
    amount = workbook_add_format(wb);
    // Text, rate and amount cells share the thin line under each invoice. They differ afterwards:
    // rate is only right-aligned, so 21 is shown as 21, while amount also takes the currency
    // format.
    for (lxw_format* f : {border, rate, amount}) {
      format_set_bottom(f, LXW_BORDER_THIN);
      format_set_bottom_color(f, 0xE0E0E0);
    }
    format_set_align(rate, LXW_ALIGN_RIGHT);
    format_set_align(amount, LXW_ALIGN_RIGHT);
    format_set_num_format(amount, kCurrencyFormat);
    totals_label = font_format(wb, 10);
    totals_cell = font_format(wb, 10);
    solid_fill(totals_cell, 0xF5F5F5);
    format_set_num_format(totals_cell, kCurrencyFormat);
    format_set_align(totals_cell, LXW_ALIGN_RIGHT);
    section = font_format(wb, 12, 0x0078D4);
    bold = font_format(wb, 10);
    currency = workbook_add_format(wb);
    format_set_num_format(currency, kCurrencyFormat);
  }
};

// An empty text with a format still gives a styled blank cell; without a format libxlsxwriter
// writes nothing. A text longer than a cell may hold is an error and so ends the export.
void write_text(lxw_worksheet* ws, int row, int col, const std::string& text, lxw_format* f) {
  check(worksheet_write_string(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), text.c_str(), f),
        "write text");
}

void write_number(lxw_worksheet* ws, int row, int col, double value, lxw_format* f) {
  check(worksheet_write_number(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), value, f), "write number");
}

// Zero-based places in kCsvColumns: base, VAT, withholding and total. Columns 6 and 8 lie between
// them but hold percentages, which must not take the currency format or be added up.
bool is_amount_column(size_t col) { return col == 5 || col == 7 || col == 9 || col == 10; }

// The "Facturas" sheet, one invoice row after another, then its TOTALES row.
class InvoiceSheet {
 public:
  // Writes the header row, then expects one add per invoice and a single finish. The styles are
  // held by reference and must outlive the sheet.
  InvoiceSheet(lxw_worksheet* ws, const XlsxStyles& s) : ws_(ws), s_(s) {
    for (size_t c = 0; c < kCsvColumns.size(); ++c)
      write_text(ws_, 0, static_cast<int>(c), kCsvColumns[c].header, s_.header);
  }

  void add(const Json& inv) {
    const Json flat = prepare_row(inv);
    for (size_t c = 0; c < kCsvColumns.size(); ++c) {
      auto it = flat.find(kCsvColumns[c].key);
      const int col = static_cast<int>(c);
      if (it == flat.end()) {
        write_text(ws_, row_, col, "", s_.border);
      } else if (it->is_null()) {
        check(worksheet_write_blank(ws_, static_cast<lxw_row_t>(row_), static_cast<lxw_col_t>(col), s_.border),
              "blank");
      } else if (it->is_number() && c >= 5 && c <= 10) {
        // Both tests are needed: prepare_row gives an unreadable VAT rate as empty text, which
        // then falls to the text branch and leaves a blank bordered cell in a numeric column.
        write_number(ws_, row_, col, it->get<double>(), is_amount_column(c) ? s_.amount : s_.rate);
        // The running sum becomes the stored result of the SUM formula, so it must take exactly
        // the values written to the cells.
        sums_[c] += it->get<double>();
      } else {
        write_text(ws_, row_, col, model_values::printed(*it), s_.border);
      }
    }
    ++row_;
  }

  void finish() {
    // row_ is the next free row and row 0 is the header, so row_ - 1 is the number of invoices.
    // With none, the totals and the filter are left out, but the column widths are still set.
    const size_t n = static_cast<size_t>(row_ - 1);
    if (n > 0) {
      write_text(ws_, row_, 0, "TOTALES", s_.totals_label);
      for (size_t c = 5; c <= 10; ++c) {
        if (!is_amount_column(c)) continue;
        const std::string letter(1, static_cast<char>('A' + c));
        // Formula rows count from 1 and the header is row 1, so the data ends at n + 1. With three
        // invoices, column 5 gives "=SUM(F2:F4)", written at zero-based row 4, which is the
        // sheet's row 5.
        const std::string formula = "=SUM(" + letter + "2:" + letter + std::to_string(n + 1) + ")";
        // The sum is stored along with the formula because libxlsxwriter does not calculate; a
        // viewer that does not recalculate would otherwise show 0. Rounding removes the binary
        // residue of adding many amounts.
        check(worksheet_write_formula_num(ws_, static_cast<lxw_row_t>(row_), static_cast<lxw_col_t>(c), formula.c_str(),
                                          s_.totals_cell, round2(sums_[c])),
              "write formula");
      }
      // The range covers the header and the n invoices but stops before TOTALES, so filtering or
      // sorting does not treat the totals as an invoice.
      check(worksheet_autofilter(ws_, 0, 0, static_cast<lxw_row_t>(n), 11), "auto-filter");
    }
    const double widths[] = {16, 12, 14, 24, 30, 14, 10, 14, 12, 14, 14, 14};
    for (lxw_col_t c = 0; c < 12; ++c) check(worksheet_set_column(ws_, c, c, widths[c], nullptr), "column width");
  }

 private:
  lxw_worksheet* ws_;
  const XlsxStyles& s_;
  std::array<double, 12> sums_{};
  // Zero-based row of the next invoice; it starts below the header.
  int row_ = 1;
};

// A rate of 0 reads "Exento" and 21 reads "21%". A rate that is not a number stops the export,
// unlike prepare_row, which shows an empty cell.
std::string rate_label(const Json& rate) {
  if (!rate.is_number()) throw InvalidValueError("A VAT rate must be a number");
  const double value = rate.get<double>();
  return value == 0 ? "Exento" : format_fixed(value, 0) + "%";
}

// The fallback serves a missing key only; a null that is present goes to printed like any other
// value.
std::string printed_or(const Json& record, const char* key, const std::string& fallback) {
  return record.contains(key) ? model_values::printed(record[key]) : fallback;
}

// One row counter runs through all the sections, because the VAT and client tables vary in length.
// With two VAT rates the title is on row 0, the headers on row 1 and the rates on rows 2 and 3;
// the two-row gap then puts the client title on row 6.
void build_summary_sheet(lxw_worksheet* ws, const Json& report_data, const XlsxStyles& s) {
  int r = 0;  // 0-based row of the next line
  write_text(ws, r++, 0, "Desglose de IVA Repercutido", s.section);
  const char* vat_headers[] = {"Tipo IVA", "Base Imponible", "Cuota IVA"};
  for (int c = 0; c < 3; ++c) write_text(ws, r, c, vat_headers[c], s.header_plain);
  ++r;
  for (const auto& row : list_at(report_data, "vat_breakdown")) {
    // Rows of both breakdown tables must be complete: at() throws on a missing key and
    // get<double>() on a value that is not a number. An empty or missing table just leaves its
    // title and headers.
    write_text(ws, r, 0, rate_label(row.at("vat_rate")), nullptr);
    write_number(ws, r, 1, row.at("tax_base").get<double>(), s.currency);
    write_number(ws, r, 2, row.at("vat_amount").get<double>(), s.currency);
    ++r;
  }
  r += 2;
  write_text(ws, r++, 0, "Desglose por Cliente", s.section);
  const char* client_headers[] = {"Cliente (NIF)", "N\xC2\xBA Facturas", "Base Imp.",
                                  "Cuota IVA",     "Ret. IRPF",          "Total"};
  for (int c = 0; c < 6; ++c) write_text(ws, r, c, client_headers[c], s.header_plain);
  ++r;
  for (const auto& row : list_at(report_data, "client_breakdown")) {
    write_text(ws, r, 0, model_values::printed(row.at("name")) + " (" + model_values::printed(row.at("nif")) + ")",
               nullptr);
    write_number(ws, r, 1, row.at("count").get<double>(), nullptr);
    write_number(ws, r, 2, row.at("tax_base").get<double>(), s.currency);
    write_number(ws, r, 3, row.at("vat_amount").get<double>(), s.currency);
    write_number(ws, r, 4, row.at("irpf_amount").get<double>(), s.currency);
    write_number(ws, r, 5, row.at("total").get<double>(), s.currency);
    ++r;
  }
  r += 2;
  const Json& irpf = record_at(report_data, "irpf_summary");
  // Here a missing key counts as 0, so a report without its IRPF or year-to-date record still gets
  // these lines, filled with zeros. A null under the key still throws.
  const auto number = [](const Json& rec, const char* key) { return rec.contains(key) ? rec[key].get<double>() : 0.0; };
  write_text(ws, r++, 0, "Resumen IRPF", s.section);
  write_text(ws, r, 0, "Base sujeta a retenci\xC3\xB3n:", s.bold);
  write_number(ws, r++, 1, number(irpf, "total_base"), s.currency);
  write_text(ws, r, 0, "Total retenciones IRPF:", s.bold);
  write_number(ws, r++, 1, number(irpf, "total_withheld"), s.currency);
  write_text(ws, r, 0, "Facturas con retenci\xC3\xB3n:", s.bold);
  // The percentage is printed as given, not multiplied by 100: a count of 3, a total of 12 and a
  // percentage of 25 give "3 de 12 (25.0%)". The line is text, so the currency format does not
  // apply.
  write_text(ws, r++, 1,
             printed_or(irpf, "invoice_count", "0") + " de " + printed_or(irpf, "total_invoices", "0") + " (" +
                 format_fixed(number(irpf, "pct_with_irpf"), 1) + "%)",
             nullptr);
  r += 1;
  const Json& period = record_at(report_data, "period");
  const Json& ytd = record_at(report_data, "ytd_accumulated");
  // Quarter 3 of 2024 gives "Acumulado T1..T3 (2024)". A missing quarter reads as 1 and a missing
  // year leaves the brackets empty.
  write_text(ws, r++, 0,
             "Acumulado T1..T" + printed_or(period, "quarter", "1") + " (" + printed_or(period, "year", "") + ")",
             s.section);
  write_text(ws, r, 0, "Ingresos acumulados:", s.bold);
  write_number(ws, r++, 1, number(ytd, "income"), s.currency);
  write_text(ws, r, 0, "Retenciones acumuladas:", s.bold);
  write_number(ws, r++, 1, number(ytd, "withholdings"), s.currency);
  const double widths[] = {30, 16, 14, 14, 14, 14};
  for (lxw_col_t c = 0; c < 6; ++c) check(worksheet_set_column(ws, c, c, widths[c], nullptr), "column width");
}

}  // namespace

std::string format_decimal_es(double value) {
  std::string text = format_fixed(value, 2);
  if (auto dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
  return text;
}

// Amounts and readable rates stay numbers in the returned row, so that the CSV can write a decimal
// comma and the workbook can write true numeric cells. Dates are already text in both.
Json prepare_row(const Json& listed) {
  const StoredAsWritten inv(listed);
  if (!inv.is_dictionary()) throw InvalidValueError("An invoice must be a dictionary");
  // Only the record names the client: the flat keys of older documents are not shown.
  const WrittenParty recipient = inv.recipient();
  // A missing or null recipient is accepted and the invoice is still listed; any other value that
  // is not a dictionary stops the export.
  if (recipient.record.present() && !recipient.record.is_null() && !recipient.record.is_dictionary())
    throw InvalidValueError("recipient must be a dictionary");
  // Description and rate come from the first line alone, while the amounts are asked of the
  // invoice. With lines at different rates, the rate shown need not match the VAT divided by the
  // base.
  const std::optional<WrittenLine> first_line = inv.first_listed_line();
  const auto [subtotal, vat, irpf] = inv.recorded_amounts();
  const double irpf_rate = inv.recorded_irpf_rate();
  std::string description;
  // The rate stays 0 when the invoice has no line or the line has no vat_rate. That differs from a
  // rate that is present but unreadable, which gives an empty cell.
  Json vat_rate = 0.0;
  if (first_line) {
    const WrittenLine& line = *first_line;
    description = line.description.printed_or();
    if (line.vat_rate.present()) {
      auto rate = line.vat_rate.report_number();
      vat_rate = rate ? Json(*rate) : Json("");  // an unreadable rate is shown empty, not guessed
    }
  }
  Json row = Json::object();
  row["full_invoice_number"] = inv.listed_number();
  row["issue_date"] = format_es_date(inv.issue_date());
  row["_recipient_nif"] = recipient.nif.printed_or();
  row["_recipient_name"] = recipient.name.printed_or();
  row["_description"] = description;
  row["_subtotal"] = subtotal;
  row["_vat_rate"] = vat_rate;
  row["_vat_amount"] = vat;
  row["irpf_rate"] = irpf_rate;
  row["_irpf_amount"] = irpf;
  // The total is worked out from the three amounts, with the withholding taken off: 1000 + 210 -
  // 150 gives 1060. This keeps the row consistent in itself.
  row["_total"] = round2(subtotal + vat - irpf);
  row["aeat_status"] = inv.aeat_status().printed_or("pending");
  return row;
}

std::string ReportExportService::export_csv(const Json& report_data, const std::string& output_path) const {
  const Json& invoices = list_at(report_data, "invoices");
  // The pass answers an empty record because the CSV uses no figures. It holds the list by
  // reference, which is enough since it is called before this method returns.
  return export_csv_from(
      [&invoices](const InvoiceVisitor& visit) {
        for (const auto& inv : invoices) visit(inv);
        return Json::object();
      },
      output_path);
}

std::string ReportExportService::export_csv_from(const QuarterlyReportPass& report,
                                                 const std::string& output_path) const {
  std::string out = csv_start(kCsvColumns);
  // All the text is gathered before the file is touched, so an invoice that throws halfway ends
  // the export with nothing written.
  report([&out](const Json& inv) { append_record(out, kCsvColumns, prepare_row(inv)); });
  write_file_atomically(output_path, out, kExportMode);
  return output_path;
}

void RegisterCsv::add(int quarter, const Json& invoice) {
  // The check comes first because the quarter becomes an array index, 1 to 4 giving 0 to 3. The
  // row is also prepared before anything is appended, so a refused invoice leaves the gathered
  // text unchanged.
  if (quarter < 1 || quarter > 4) throw InvalidValueError("A register quarter must be 1 to 4");
  Json row = prepare_row(invoice);
  row["_quarter"] = "T" + std::to_string(quarter);
  row["invoice_type"] = StoredAsWritten(invoice).invoice_type().printed_or("F1");
  append_record(quarters_[static_cast<size_t>(quarter - 1)], kRegisterCsvColumns, row);
}

std::string RegisterCsv::write(const Json& annual_totals, const std::string& output_path) const {
  static const Json none = Json::object();
  // Null and any empty value, an empty list included, count as no totals and give a record of
  // zeros; other values that are not a dictionary are refused.
  const Json& totals = annual_totals.is_null() || annual_totals.empty() ? none : annual_totals;
  if (!totals.is_object()) throw InvalidValueError("annual_totals must be a dictionary");
  const std::string header = csv_start(kRegisterCsvColumns);
  Json total = total_record(kRegisterCsvColumns, "full_invoice_number", totals);
  // Only the base and the VAT are totalled in this book; rate, client and status stay empty in the
  // last record.
  total["_subtotal"] = total_at(totals, "subtotal");
  total["_vat_amount"] = total_at(totals, "total_vat");
  std::string last;
  append_record(last, kRegisterCsvColumns, total);
  // The quarters' records go out as they are held, never joined into one more copy.
  write_file_atomically(output_path, {header, quarters_[0], quarters_[1], quarters_[2], quarters_[3], last},
                        kExportMode);
  return output_path;
}

std::string ReportExportService::export_register_csv(const Json& register_data, const std::string& output_path) const {
  const Json& quarters = record_at(register_data, "quarters");
  const Json& totals = record_at(register_data, "annual_totals");
  RegisterCsv csv;
  for (int q = 1; q <= 4; ++q) {
    // Quarters are stored under the texts "1" to "4", and a missing one adds no records. The
    // temporary key text may vanish after this line, because the result refers into register_data
    // or to the static empty dictionary.
    const Json& quarter = record_at(quarters, std::to_string(q).c_str());
    for (const auto& inv : list_at(quarter, "invoices")) csv.add(q, inv);
  }
  return csv.write(totals, output_path);
}

std::string ReportExportService::export_register_csv_from(const RegisterPass& register_rows,
                                                          const std::string& output_path) const {
  RegisterCsv csv;
  // The totals come back only when the pass has ended, so by then csv holds every row and can be
  // written.
  const Json totals = register_rows([&csv](int quarter, const Json& inv) { csv.add(quarter, inv); });
  return csv.write(totals, output_path);
}

std::string ReportExportService::export_received_register_csv(const Json& register_data,
                                                              const std::string& output_path) const {
  const Json& quarters = record_at(register_data, "quarters");
  const Json& totals = record_at(register_data, "annual_totals");
  std::string out = csv_start(kReceivedRegisterCsvColumns);
  for (int q = 1; q <= 4; ++q) {
    const Json& quarter = record_at(quarters, std::to_string(q).c_str());
    for (const auto& s : list_at(quarter, "spendings")) {
      if (!s.is_object()) throw InvalidValueError("A spending must be a dictionary");
      Json row = Json::object();
      row["_quarter"] = "T" + std::to_string(q);
      row["invoice_number"] = model_values::text(s, "invoice_number");
      // A spending without a date gets an empty cell, whereas missing amounts and rates below are
      // written as "0,00".
      row["_issue_date"] = s.contains("issue_date") ? format_es_date(s["issue_date"]) : std::string();
      row["supplier_nif"] = model_values::text(s, "supplier_nif");
      row["supplier_name"] = model_values::text(s, "supplier_name");
      for (const char* key : {"base", "vat_rate", "vat_amount", "irpf_rate", "irpf_amount", "total"})
        row[key] = s.contains(key) ? stored_amount(s[key]) : 0.0;
      append_record(out, kReceivedRegisterCsvColumns, row);
    }
  }
  Json total = total_record(kReceivedRegisterCsvColumns, "invoice_number", totals);
  // The register's totals use other names than the columns: subtotal fills base and total_amount
  // fills total. The two rate columns stay empty, since rates are not added up.
  total["base"] = total_at(totals, "subtotal");
  total["vat_amount"] = total_at(totals, "total_vat");
  total["irpf_amount"] = total_at(totals, "total_irpf");
  total["total"] = total_at(totals, "total_amount");
  append_record(out, kReceivedRegisterCsvColumns, total);
  write_file_atomically(output_path, out, kExportMode);
  return output_path;
}

std::string ReportExportService::export_xlsx(const Json& report_data, const std::string& output_path) const {
  const Json& invoices = list_at(report_data, "invoices");
  return export_xlsx_from(
      [&](const InvoiceVisitor& visit) {
        // The invoices must be visited before the figures are returned, since export_xlsx_from
        // finishes the invoice sheet as soon as the pass ends.
        for (const auto& inv : invoices) visit(inv);
        Json figures = Json::object();  // the record without its list, not copied whole
        for (auto it = report_data.begin(); it != report_data.end(); ++it) {
          if (it.key() != "invoices") figures[it.key()] = it.value();
        }
        return figures;
      },
      output_path);
}

std::string ReportExportService::export_xlsx_from(const QuarterlyReportPass& report,
                                                  const std::string& output_path) const {
  const std::filesystem::path target(output_path);
  // The workbook writes the file by its name; a failure leaves the target as it was.
  TempFileBeside temp(target.parent_path(), "." + target.filename().string() + ".");
  // The descriptor is closed first, since libxlsxwriter opens the path itself. Lying in the
  // target's folder keeps the file on the same file system, which the final rename needs.
  temp.close();
  {
    std::unique_ptr<lxw_workbook, WorkbookCloser> wb(workbook_new(temp.path().c_str()));
    if (!wb) throw std::runtime_error("cannot start the workbook " + output_path);
    const XlsxStyles styles(wb.get());
    // Both sheets are added before the pass runs, and the order of these calls is the order of the
    // tabs. The summary is filled last because its figures are known only when the invoices have
    // been read.
    lxw_worksheet* invoices = workbook_add_worksheet(wb.get(), "Facturas");
    lxw_worksheet* summary = workbook_add_worksheet(wb.get(), "Resumen");
    if (!invoices || !summary) throw std::runtime_error("cannot add the sheets");
    InvoiceSheet sheet(invoices, styles);
    const Json figures = report([&sheet](const Json& inv) { sheet.add(inv); });
    sheet.finish();
    build_summary_sheet(summary, figures, styles);
    // release() comes first because workbook_close frees the workbook even when it fails; the
    // deleter would otherwise close it a second time. The cells reach their final file only here,
    // so this result decides whether the export worked.
    check(workbook_close(wb.release()), "write workbook");
  }
  // The mode is set before the rename, so the file already has it when it appears under the
  // target's name. keep() follows the rename, so a rename that throws leaves the temporary file
  // still in the guard's charge.
  temp.set_mode(kExportMode);
  rename_into_place(temp.path(), target);
  temp.keep();
  return output_path;
}

namespace {

// The quarter's invoices as `reports` hands them over, one by one.
QuarterlyReportPass quarter_rows(const ReportsService& reports, const QuarterlyReport& report) {
  // Holds both arguments by reference, so the pass must be used while they live; the two callers
  // below run it within the same statement. The record answered by for_each_quarter_invoice
  // becomes the pass's own answer, which the workbook's summary needs.
  return [&reports, &report](const InvoiceVisitor& visit) {
    return reports.for_each_quarter_invoice(report, [&visit](Json&& inv) { visit(inv); });
  };
}

}  // namespace

std::string ReportExportService::export_csv_from(const ReportsService& reports, const QuarterlyReport& report,
                                                 const std::string& output_path) const {
  return export_csv_from(quarter_rows(reports, report), output_path);
}

std::string ReportExportService::export_xlsx_from(const ReportsService& reports, const QuarterlyReport& report,
                                                  const std::string& output_path) const {
  return export_xlsx_from(quarter_rows(reports, report), output_path);
}

}  // namespace nubelia
