/*
 * Builds the HTML of two yearly registers and a quarterly report from JSON data and has it
 * rendered to PDF. The generate methods make the whole page before they call render_pdf, so data
 * that cannot be used throws before a file is touched. Both registers run through build_register,
 * which gets their differences from a RegisterKind and a function that writes the rows of one
 * entry. The quarterly page is joined from five section builders. Register subtotals are read from
 * the data, while the quarterly invoice and VAT tables add up their own.
 */
#include "services/documents/report_pdf_service.h"

#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "config/version.h"
#include "services/documents/document_html.h"
#include "services/documents/document_service.h"
#include "services/documents/pdf_renderer.h"
#include "utils/errors.h"
#include "utils/formatters.h"
#include "utils/logging.h"
#include "utils/numbers.h"
#include "utils/text.h"
#include "utils/timezone.h"

namespace nubelia {
namespace {

using document_html::esc;

// The object is static because callers keep a reference to it after the call returns.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// The dictionary under `key`: an empty one when the key is missing or null.
const Json& dict_or_empty(const Json& d, const char* key) {
  // Callers get a reference either to this static object or into `d` itself, so `d` has to outlive
  // its use. A value of another kind, such as a list, throws and is not taken for an empty
  // dictionary.
  static const Json empty = Json::object();
  const Json* value = model_values::find(d, key);
  if (value == nullptr || value->is_null()) return empty;
  if (!value->is_object()) throw InvalidValueError(std::string("'") + key + "' must be a dictionary");
  return *value;
}

// A text field of a data dictionary: missing or null gives the empty text, any other
// value its printed form.

// Plain decimal form of a count or year, whatever the value holds.
std::string plain(const Json& value) { return model_values::printed(value); }

// A totals figure: 0 when missing; a value that is not a number throws.
std::string totals_number(const Json& totals, const char* key) {
  // Only a missing key counts as 0 and prints "0,00". A key that is present with null reaches the
  // number check in format_es_number and throws.
  auto it = totals.find(key);
  return it == totals.end() ? format_es_number(0.0) : format_es_number(*it);
}
std::string totals_count(const Json& totals) {
  // Unlike the amounts, the count is printed in whatever form it has, without a number check,
  // which is why totals_row escapes it.
  auto it = totals.find("count");
  return it == totals.end() ? "0" : plain(*it);
}

std::string today_es() { return format_date(madrid_today(), "%d/%m/%Y"); }  // the Spanish date

// Prints no decimals, so 21.0 becomes "21%".
std::string rate_label(double rate) { return format_es_number(rate, 0) + "%"; }

// The first line's VAT rate, 0 without lines; a rate that is not a number throws.
double first_line_rate(const StoredAsWritten& inv) {
  // Callers run this before they look at the rate groups, so an unreadable rate on the first line
  // stops the document even for an invoice whose rows would be made from the groups.
  if (inv.report_line_count() == 0) return 0.0;
  const WrittenValue rate = inv.report_line(0).vat_rate;
  auto value = rate.line_number();
  if (!value) throw InvalidValueError("Invalid VAT rate: " + rate.json_text());
  return *value;
}

// Base and VAT per VAT rate, rates in the order first met; lines the amount rules skip
// are skipped here too.
struct RateGroup {
  // Plain doubles, ready for formatting: the figures are worked out before they are converted, and
  // nothing is added up from these fields.
  double rate = 0.0;
  double base = 0.0;
  double vat = 0.0;
};
std::vector<RateGroup> rate_groups(const StoredAsWritten& inv) {
  std::vector<RateGroup> groups;
  // The grouping is done by the shared tax functions from the invoice's line figures. This step
  // only converts the result, so the documents have no second set of grouping rules that could
  // drift from the first.
  for (const TaxFigures& g : taxes_by_rate(inv.line_figures(true).taxes))
    groups.push_back(RateGroup{g.rate, g.base.to_double(), g.vat.to_double()});
  return groups;
}

// The listing's client: only its record names it (the flat keys of older listings are not
// shown), and a record that is neither a dictionary nor null is refused.
WrittenParty listed_recipient(const StoredAsWritten& inv) {
  WrittenParty recipient = inv.recipient();
  // Checked here so that both callers, the issued register and the quarterly invoice table, refuse
  // a malformed record before they print a name or NIF from it.
  recipient.record.require_dictionary_or_none();
  return recipient;
}

// The name cut to `limit` characters: longer names keep `limit - 3` and "...".
std::string cut_name(const std::string& name, size_t limit) {
  // Lengths are counted in characters and not bytes, so accented names are not cut early. With a
  // limit of 30, a name of 30 characters stays whole and one of 31 keeps 27 plus three dots. The
  // limit must be at least 3: it is unsigned, and `limit - 3` would wrap round below that.
  if (utf8_length(name) <= limit) return name;
  return utf8_prefix(name, limit - 3) + "...";
}
// The same of a spending's text `key`: missing or null as "", any other kind refused.
std::string cut_name(const Json& holder, const char* key, size_t limit) {
  const Json* value = model_values::find(holder, key);
  if (value == nullptr || value->is_null()) return {};
  // A number or list under the key throws here, whereas the supplier's NIF and the invoice number
  // of the same row are read through model_values::text.
  if (!value->is_string()) throw InvalidValueError(std::string("'") + key + "' must be text");
  return cut_name(value->get<std::string>(), limit);
}

// ---- registers --------------------------------------------------------------------------

constexpr const char* kRegisterStyle = R"CSS(
@page { size: A4 landscape; margin: 12mm 15mm 15mm 15mm; }
body { font-family: Helvetica, Arial, sans-serif; font-size: 8pt; color: #1a1a1a; line-height: 1.3; }
h1 { font-size: 14pt; color: #0078d4; margin: 0 0 4px 0; }
.header { margin-bottom: 12px; }
.issuer-info { font-size: 9pt; color: #333; }
.meta-line { font-size: 7pt; color: #666; margin-top: 4px; }
table { width: 100%; border-collapse: collapse; margin: 6px 0; table-layout: fixed; }
th { background: #0078d4; color: white; padding: 4px 8px; text-align: left; font-size: 7.5pt; font-weight: bold; border-left: 1px solid #3399e0; border-right: 1px solid #3399e0; overflow: hidden; }
th.num { text-align: right; }
td { padding: 3px 8px; border-bottom: 1px solid #e0e0e0; border-left: 1px solid #f0f0f0; border-right: 1px solid #f0f0f0; font-size: 7.5pt; overflow: hidden; }
td.num { text-align: right; }
tr.quarter-header td { background: #e8f0fe; font-weight: bold; border-top: 2px solid #0078d4; padding: 5px 8px; font-size: 8pt; }
tr.subtotals td { background: #f0f0f0; font-weight: bold; border-top: 1px solid #999; }
tr.totals td { font-weight: bold; border-top: 2px solid #0078d4; background: #e0ecf8; font-size: 8.5pt; padding: 5px 8px; }
.footer { margin-top: 12px; padding-top: 6px; border-top: 1px solid #ccc; font-size: 7pt; color: #888; }
.legal-note { font-size: 7pt; color: #555; margin: 8px 0 0 0; font-style: italic; }
)CSS";

// The width is a percentage of the table. The header is written without escaping, since the
// headings contain HTML entities, so it must stay fixed text. `num` right-aligns the heading; the
// row writers set the class of the cells beneath it themselves.
struct Column {
  int width;
  const char* header;
  bool num;
};

// What differs between the issued and the received register.
struct RegisterKind {
  // Filled by position in the two register builders, so the order of these fields must match the
  // order of the values there. The texts are ready HTML and go into the page unescaped.
  const char* party_key;  // "issuer" or "recipient"
  const char* list_key;   // "invoices" or "spendings"
  const char* title;
  const char* empty_quarter;
  const char* article_line;
  const char* legal_note;
  // A std::string and not a pointer, because the issued register joins the program's version into
  // it at run time.
  std::string footer;
  // Must hold nine columns: the quarter headings span nine cells and the total rows are laid out
  // for nine.
  std::vector<Column> columns;
  // The first key has to be the base, which is printed before the empty rate cell; the others
  // follow it in column order. Only lists of two or four keys fill the nine columns.
  std::vector<const char*> total_keys;  // the amount cells of the subtotal and total rows
};

// The widths go into a colgroup because the style sheet asks for a fixed table layout, where the
// columns do not adapt to their contents. Heading cells follow in the same order, so both loops
// must run over the same list.
std::string table_head(const std::vector<Column>& columns) {
  std::string out = "<colgroup>";
  for (const auto& c : columns) out += "<col style=\"width:" + std::to_string(c.width) + "%;\"/>";
  out += "</colgroup>\n<tr>";
  for (const auto& c : columns) out += std::string(c.num ? "<th class=\"num\">" : "<th>") + c.header + "</th>";
  return out + "</tr>\n";
}

// The subtotal or annual row: a label over four columns, the base, an empty rate cell,
// then the other amounts; the issued register closes with an empty two-column cell.
std::string totals_row(const char* row_class, const std::string& label, const Json& totals, const RegisterKind& kind) {
  // The label is inserted as it is, so a caller that builds it from data has to escape that part,
  // as build_register does with the year.
  std::string out = std::string("<tr class=\"") + row_class + "\"><td colspan=\"4\"><strong>" + label + "</strong> (" +
                    esc(totals_count(totals)) + " facturas)</td>";
  out += "<td class=\"num\">" + totals_number(totals, kind.total_keys[0]) + "</td><td></td>";
  for (size_t i = 1; i < kind.total_keys.size(); ++i)
    out += "<td class=\"num\">" + totals_number(totals, kind.total_keys[i]) + "</td>";
  // Keeps the row at nine cells. Two keys give 4 + 1 + 1 + 1 = 7, so two more are needed for type
  // and status; four keys give 4 + 1 + 1 + 3 = 9 and need none.
  if (kind.total_keys.size() == 2) out += "<td colspan=\"2\"></td>";
  return out + "</tr>\n";
}

// Writes a whole register page. `rows_of` turns one entry into finished table rows and may return
// several of them, so the number of rows can be higher than the number of entries. The counts
// shown are those in the data's totals and do not depend on the rows.
template <typename RowWriter>
std::string build_register(const Json& data, const std::string& logo_path, const RegisterKind& kind,
                           RowWriter&& rows_of) {
  // The party may be missing or null, and then its name and NIF stay blank. The year, the quarters
  // and the annual totals are read with `at` and must be there.
  const Json& party = dict_or_empty(data, kind.party_key);
  const Json& year = data.at("year");
  const Json& quarters = data.at("quarters");
  const Json& annual_totals = data.at("annual_totals");
  // An empty path means no logo was asked for; the image code is not called at all then.
  const std::string logo = logo_path.empty() ? std::string() : ReportPdfService::embed_logo(logo_path);
  const std::string generated = today_es();

  std::string sections;
  // The loop runs over the fixed numbers 1 to 4 and not over the data, so the four quarters appear
  // in order whatever the data holds. Entries under other keys are not printed.
  for (int q = 1; q <= 4; ++q) {
    const std::string key = std::to_string(q);
    const Json* quarter = nullptr;
    // The quarters are keyed by text, "1" to "4". If the value is not an object, such as null, the
    // four quarters are shown as empty.
    if (quarters.is_object()) {
      auto it = quarters.find(key);
      // Points into `data`, which stays unchanged during the call, so nothing is copied.
      if (it != quarters.end()) quarter = &*it;
    }
    if (!quarter) {
      sections += "<tr class=\"quarter-header\"><td colspan=\"9\"><strong>Trimestre " + key + "</strong>" +
                  kind.empty_quarter + "</td></tr>\n";
      continue;
    }
    // A quarter that is present must carry both its list and its totals, even when the list is
    // empty, because both lookups come before the check for entries.
    const Json& entries = quarter->at(kind.list_key);
    const Json& totals = quarter->at("totals");
    // Treated like a quarter that is missing: one heading with the empty text, and no subtotal
    // row, whatever its totals say.
    if (entries.empty()) {
      sections += "<tr class=\"quarter-header\"><td colspan=\"9\"><strong>Trimestre " + key + "</strong>" +
                  kind.empty_quarter + "</td></tr>\n";
      continue;
    }
    sections += "<tr class=\"quarter-header\"><td colspan=\"9\"><strong>Trimestre " + key + "</strong></td></tr>\n";
    for (const auto& entry : entries) sections += rows_of(entry);
    // The subtotal is printed from the quarter's own totals and not summed from the rows above.
    // Whoever prepares the data must keep the two in step.
    sections += totals_row("subtotals", "Subtotal T" + key, totals, kind);
  }

  // The sections are complete before the page is opened, so an entry that throws leaves no partial
  // page behind. The annual row is written even if the four quarters are empty.
  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\"/>\n<style>" << kRegisterStyle
       << "</style>\n</head>\n<body>\n"
       << "<div class=\"header\">\n"
       << logo << "\n<h1>" << kind.title << " " << esc(plain(year)) << "</h1>\n"
       << "<div class=\"issuer-info\"><strong>" << esc(model_values::text(party, "name"))
       << "</strong> &mdash; NIF: " << esc(model_values::text(party, "nif")) << "</div>\n"
       << "<div class=\"meta-line\">Generado: " << generated << " &middot;\n"
       << kind.article_line << "</div>\n"
       << "</div>\n"
       << "<table>\n"
       << table_head(kind.columns) << sections << "\n"
       << totals_row("totals", "TOTAL ANUAL " + esc(plain(year)), annual_totals, kind) << "</table>\n"
       << "<div class=\"legal-note\">\n"
       << kind.legal_note << "\n</div>\n"
       << "<div class=\"footer\">" << kind.footer << " " << kProductWebDomain << "</div>\n"
       << "</body>\n</html>\n";
  return html.str();
}

// A stored spending amount or rate as a number; empty, missing and zero are 0. A value
// that cannot be read is logged and printed as stored, so a wrong figure never shows as 0.
std::string spending_figure(const Json& spending, const char* key, int decimals, const char* suffix = "") {
  auto it = spending.find(key);
  // The suffix is added to a zero as well: a missing rate prints as "0%" and a missing amount with
  // two decimals as "0,00".
  if (it == spending.end() || !model_values::truthy(*it)) return format_es_number(0.0, decimals) + suffix;
  std::optional<double> value;
  // A stored `true` counts as 1. `false` never gets here, as it is not truthy and was printed as 0
  // above.
  if (it->is_boolean())
    value = 1.0;
  else
    value = read_report_number(*it);
  if (!value) {
    // The warning names the invoice and the field, so the record can be found and corrected.
    get_logger("services.report_pdf_service")
        ->warn("Received invoice {}: unreadable {} {}", model_values::text(spending, "invoice_number"), key,
               model_values::printed(*it));
    // Escaped because this is stored text of unknown content, unlike the formatted figures. No
    // suffix is added, so an unreadable rate does not look like a percentage.
    return esc(model_values::printed(*it));
  }
  return format_es_number(*value, decimals) + suffix;
}

// ---- quarterly report -------------------------------------------------------------------

constexpr const char* kQuarterlyStyle = R"CSS(
@page { size: A4 portrait; margin: 15mm 18mm 20mm 18mm; }
body { font-family: Helvetica, Arial, sans-serif; font-size: 9pt; color: #1a1a1a; line-height: 1.4; }
h1 { font-size: 16pt; color: #0078d4; margin: 0 0 4px 0; }
h2 { font-size: 11pt; color: #0066b8; border-bottom: 1px solid #ddd; padding-bottom: 3px; margin: 16px 0 8px 0; }
.header { margin-bottom: 16px; }
.logo { margin-bottom: 8px; }
.issuer-info { font-size: 9pt; color: #333; }
.period-info { background: #f0f6ff; padding: 8px 12px; border-left: 3px solid #0078d4; margin: 10px 0; font-size: 10pt; }
.meta-line { font-size: 8pt; color: #666; margin-top: 4px; }
table { width: 100%; border-collapse: collapse; margin: 6px 0 12px 0; }
th { background: #0078d4; color: white; padding: 5px 6px; text-align: left; font-size: 8pt; font-weight: bold; }
th.num { text-align: right; }
td { padding: 4px 6px; border-bottom: 1px solid #e0e0e0; font-size: 8pt; }
td.num { text-align: right; }
tr.totals td { font-weight: bold; border-top: 2px solid #0078d4; background: #f5f5f5; }
.summary-box { background: #f8f9fa; border: 1px solid #dee2e6; padding: 10px 14px; margin: 8px 0 12px 0; }
.summary-row { margin: 3px 0; }
.summary-label { display: inline-block; width: 260px; font-weight: bold; color: #333; }
.alert { background: #fff3cd; border: 1px solid #ffc107; padding: 8px 12px; margin: 8px 0; font-weight: bold; color: #856404; }
.footer { margin-top: 20px; padding-top: 10px; border-top: 1px solid #ccc; font-size: 7pt; color: #888; }
.disclaimer { font-style: italic; margin-bottom: 4px; }
)CSS";

// Opens a table and leaves it open: the caller has to add its rows and the closing tag. The cells
// must come as complete heading elements, since some carry a class or a width.
std::string header_block(const std::vector<std::string>& cells) {
  std::string out = "<table>\n<tr>\n";
  for (const auto& c : cells) out += "    " + c + "\n";
  return out + "</tr>\n";
}

// Null counts as an empty list here. A missing key is a different matter and has already thrown in
// build_quarterly_html, which reads the sections with `at`.
bool empty_list(const Json& list) { return list.is_null() || list.empty(); }

// The label and the values are inserted as they are, so callers escape what comes from the data.
// Several values form separate source lines of the same row, as the count and the percentage of
// the IRPF summary do.
std::string summary_row(const std::string& label, const std::vector<std::string>& value_lines) {
  std::string out = "    <div class=\"summary-row\">\n        <span class=\"summary-label\">" + label + "</span>\n";
  for (const auto& line : value_lines) out += "        " + line + "\n";
  return out + "    </div>\n";
}

}  // namespace

// ---- shared steps ---------------------------------------------------------------------------

void ReportPdfService::render_pdf(const std::string& html, const std::string& output_path) const {
  // Passes the shared pointer itself, so a service without a renderer ends in a UserError. The
  // page is written to a temporary file first, and a failed conversion leaves a PDF already at the
  // output path as it was.
  generate_pdf_from_html(renderer_, html, output_path);
}

std::string ReportPdfService::embed_logo(const std::string& logo_path) {
  // Asks for the image to be fitted to 160 by 60. The result is embedded as a data URI because the
  // renderer expects a self-contained document.
  LogoImage logo = fit_logo(logo_path, 160, 60);
  // A logo that yields no image is left out, and the document is made without it.
  if (logo.data_uri.empty()) return {};
  return "<div class=\"logo\"><img src=\"" + logo.data_uri + "\" width=\"" + std::to_string(logo.width) +
         "\" height=\"" + std::to_string(logo.height) + "\"/></div>";
}

std::string ReportPdfService::generate_register_pdf(const Json& register_data, const std::string& output_path,
                                                    const std::string& logo_path) const {
  // The argument is evaluated first, so the HTML is complete before rendering begins and an error
  // in the data leaves the output path alone.
  render_pdf(build_register_html(register_data, logo_path), output_path);
  // Returns the path as it was given, and only after the PDF is in place; a failure leaves by
  // exception.
  return output_path;
}

std::string ReportPdfService::generate_received_register_pdf(const Json& register_data, const std::string& output_path,
                                                             const std::string& logo_path) const {
  render_pdf(build_received_register_html(register_data, logo_path), output_path);
  return output_path;
}

std::string ReportPdfService::generate_quarterly_pdf(const Json& report_data, const std::string& output_path,
                                                     const std::string& logo_path) const {
  render_pdf(build_quarterly_html(report_data, logo_path), output_path);
  return output_path;
}

// ---- issued register ------------------------------------------------------------------------

std::string ReportPdfService::build_register_html(const Json& data, const std::string& logo_path) const {
  // The values follow the field order of RegisterKind. The nine widths add up to 100. Two total
  // keys are given because type and status, the last two columns, hold no amounts.
  RegisterKind kind{"issuer",
                    "invoices",
                    "Libro Registro de Facturas Emitidas &mdash;",
                    " &mdash; Sin facturas",
                    // Issued invoices are kept under article 63 of the VAT regulation (64 is the received ones).
                    "Art. 63 del Reglamento del IVA (Real Decreto 1624/1992)",
                    "Libro Registro de Facturas Emitidas conforme al art&iacute;culo 63 del\n"
                    "Reglamento del Impuesto sobre el Valor A&ntilde;adido (RIVA).\n"
                    "Este documento es un listado informativo generado por Nubelia.",
                    "Generado por Nubelia v" + std::string(kAppVersion) + " &mdash;",
                    {{11, "N&ordm; Factura", false},
                     {10, "Fecha", false},
                     {12, "NIF Destin.", false},
                     {18, "Nombre / Raz&oacute;n Social", false},
                     {13, "Base Imp.", true},
                     {7, "IVA", true},
                     {12, "Cuota IVA", true},
                     {6, "Tipo", false},
                     {11, "Estado", false}},
                    {"subtotal", "total_vat"}};

  // Turns one stored invoice into its register rows. The cells that do not depend on the VAT rate
  // are made and escaped once, then repeated by `row` for each rate.
  auto rows_of = [](const Json& listed) {
    const StoredAsWritten inv(listed);
    const WrittenParty recipient = listed_recipient(inv);
    const std::string number = esc(inv.listed_number());
    const std::string date = esc(format_es_date(inv.issue_date()));
    const std::string nif = esc(recipient.nif.printed_or());
    // Cut before escaping, so the limit of 30 counts the characters the reader sees and no entity
    // is split.
    const std::string name = esc(cut_name(recipient.name.strict_text(), 30));
    // "F1" and "pending" are the fallback texts of the type and status columns, so those cells are
    // not left blank.
    const std::string type = esc(inv.invoice_type().printed_or("F1"));
    const std::string status = esc(inv.aeat_status().printed_or("pending"));
    auto row = [&](const std::string& base, const std::string& rate, const std::string& vat) {
      return "<tr><td>" + number + "</td><td>" + date + "</td><td>" + nif + "</td><td>" + name +
             "</td><td class=\"num\">" + base + "</td><td class=\"num\">" + rate + "</td><td class=\"num\">" + vat +
             "</td><td>" + type + "</td><td>" + status + "</td></tr>\n";
    };
    const double first_rate = first_line_rate(inv);
    // An invoice with lines at several rates gets one row per rate, so each rate stands
    // beside its own base and quota.
    auto groups = rate_groups(inv);
    // With 100 at 21% and 50 at 10%, the invoice gets two rows: 100,00 with 21,00 and 50,00 with
    // 5,00. Number, date, client, type and status are the same in both.
    if (groups.size() > 1) {
      std::string out;
      for (const auto& g : groups) out += row(format_es_number(g.base), rate_label(g.rate), format_es_number(g.vat));
      return out;
    }
    // One rate or no lines at all: the figures of the whole invoice go into a single row. An
    // invoice without lines still appears, with the rate shown as 0%.
    return row(format_es_number(calc_subtotal(listed)), rate_label(first_rate), format_es_number(calc_vat(listed)));
  };
  return build_register(data, logo_path, kind, rows_of);
}

// ---- received register ----------------------------------------------------------------------

std::string ReportPdfService::build_received_register_html(const Json& data, const std::string& logo_path) const {
  // Has the same layout as the issued register, but its last four columns are amounts. The four
  // total keys therefore fill the row to its end and no closing cell is added.
  RegisterKind kind{"recipient",
                    "spendings",
                    "Libro Registro de Facturas Recibidas &mdash;",
                    " &mdash; Sin facturas recibidas",
                    "Art. 64 del Reglamento del IVA (Real Decreto 1624/1992)",
                    "Libro Registro de Facturas Recibidas conforme al art&iacute;culo 64 del\n"
                    "Reglamento del Impuesto sobre el Valor A&ntilde;adido (RIVA).\n"
                    "Este documento es un listado informativo generado por Nubelia.",
                    "Generado por Nubelia &mdash;",
                    {{11, "N&ordm; Factura", false},
                     {9, "Fecha", false},
                     {11, "NIF Prov.", false},
                     {18, "Proveedor", false},
                     {11, "Base Imp.", true},
                     {6, "IVA", true},
                     {11, "Cuota IVA", true},
                     {11, "Retenci&oacute;n", true},
                     {11, "Total", true}},
                    {"subtotal", "total_vat", "total_irpf", "total_amount"}};

  // A spending is a flat dictionary with its amounts already stored, so it is not read through
  // StoredAsWritten and gives exactly one row. Its figures are printed as recorded; the total is
  // not checked against base, VAT and withholding.
  auto rows_of = [](const Json& s) {
    return "<tr><td>" + esc(model_values::text(s, "invoice_number")) + "</td><td>" +
           esc(format_es_date(s.contains("issue_date") ? s.at("issue_date") : Json(""))) + "</td><td>" +
           esc(model_values::text(s, "supplier_nif")) + "</td><td>" + esc(cut_name(s, "supplier_name", 28)) +
           "</td><td class=\"num\">" + spending_figure(s, "base", 2) + "</td><td class=\"num\">" +
           spending_figure(s, "vat_rate", 0, "%") + "</td><td class=\"num\">" + spending_figure(s, "vat_amount", 2) +
           "</td><td class=\"num\">" + spending_figure(s, "irpf_amount", 2) + "</td><td class=\"num\">" +
           spending_figure(s, "total", 2) + "</td></tr>\n";
  };
  return build_register(data, logo_path, kind, rows_of);
}

// ---- quarterly report -----------------------------------------------------------------------

std::string ReportPdfService::build_quarterly_html(const Json& data, const std::string& logo_path) const {
  // The eight parts are required and a missing key throws. The issuer and the three lists may be
  // null: the issuer then prints blank fields and each list a short notice.
  const Json& period = data.at("period");
  const Json& issuer = data.at("issuer");
  const Json& invoices = data.at("invoices");
  const Json& vat_breakdown = data.at("vat_breakdown");
  const Json& irpf_summary = data.at("irpf_summary");
  const Json& client_breakdown = data.at("client_breakdown");
  const Json& ytd_accumulated = data.at("ytd_accumulated");
  const Json& totals = data.at("totals");

  const std::string logo = logo_path.empty() ? std::string() : embed_logo(logo_path);
  const std::string generated = today_es();
  const std::string period_text = "Trimestre " + plain(period.at("quarter")) + " &mdash; " + plain(period.at("year")) +
                                  " (" + esc(format_es_date(period.at("start_date"))) + " &ndash; " +
                                  esc(format_es_date(period.at("end_date"))) + ")";
  const std::string count = plain(totals.at("count"));

  // The order must match the comments and headings arrays below, since one index is used for the
  // three. The sections are built before any output, so a bad figure in the last one still
  // prevents the whole page.
  const std::string sections[5] = {build_invoices_table(invoices), build_vat_table(vat_breakdown),
                                   build_irpf_section(irpf_summary), build_clients_table(client_breakdown),
                                   build_ytd_section(ytd_accumulated, period)};

  // Swaps null for an empty object so that the field lookups below work the same way in both
  // cases.
  const Json& who = issuer.is_null() ? empty_object() : issuer;
  const std::string name = model_values::text(who, "name"), nif = model_values::text(who, "nif"),
                    address = model_values::text(who, "address"), town = model_values::text(who, "town"),
                    province = model_values::text(who, "province"),
                    postal_code = model_values::text(who, "postal_code");
  std::vector<std::string> parts{address};
  // The strip removes the blank left over when only one of the two is known: an empty postal code
  // and "Madrid" give "Madrid" and not " Madrid".
  if (!postal_code.empty() || !town.empty()) parts.push_back(strip(postal_code + " " + town));
  if (!province.empty()) parts.push_back(province);
  std::string address_line;
  for (const auto& p : parts) {
    // The street comes first in the list even when it is empty, so blanks are skipped here. The
    // comma is written before a part and only after something else, which gives "28001 Madrid,
    // Madrid" without a street and no comma at either end.
    if (p.empty()) continue;
    if (!address_line.empty()) address_line += ", ";
    address_line += p;
  }

  // Written into the page as HTML comments that mark where each section starts; the reader of the
  // PDF does not see them.
  static const char* const comments[5] = {"1. INVOICES TABLE", "2. VAT BREAKDOWN", "3. IRPF SUMMARY",
                                          "4. CLIENT BREAKDOWN", "5. YTD ACCUMULATED"};
  static const char* const headings[5] = {"1. Facturas Emitidas", "2. Desglose de IVA Repercutido",
                                          "3. Resumen de Retenciones IRPF", "4. Desglose por Cliente",
                                          "5. Datos Acumulados del Ejercicio"};

  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\"/>\n<style>" << kQuarterlyStyle
       << "</style>\n</head>\n<body>\n\n<!-- HEADER -->\n<div class=\"header\">\n"
       << logo << (logo.empty() ? "" : "\n") << "<h1>Informe Trimestral de Facturaci&oacute;n</h1>\n"
       << "<div class=\"issuer-info\">\n<strong>" << esc(name) << "</strong> &mdash; NIF: " << esc(nif) << "<br/>\n"
       << esc(address_line) << "\n</div>\n"
       << "<div class=\"period-info\">\n<strong>Periodo:</strong> " << period_text
       << "<br/>\n<strong>Total facturas emitidas:</strong> " << esc(count) << "\n</div>\n"
       << "<div class=\"meta-line\">Fecha de generaci&oacute;n: " << generated << "</div>\n</div>\n";
  // The bound 5 is the length of the three arrays. A new section needs an entry in each of them
  // and a higher bound here.
  for (int i = 0; i < 5; ++i)
    html << "\n<!-- " << comments[i] << " -->\n<h2>" << headings[i] << "</h2>\n" << sections[i] << "\n";
  html << "\n<!-- FOOTER -->\n<div class=\"footer\">\n<div class=\"disclaimer\">\n"
       << "Este informe es un resumen informativo generado por Nubelia.\n"
       << "No constituye una declaraci&oacute;n fiscal ni sustituye el asesoramiento\n"
       << "profesional. Los datos de IVA soportado / gastos no est&aacute;n incluidos.\n</div>\n"
       << "Generado por Nubelia v" << kAppVersion << " &mdash; " << kProductWebDomain << "\n</div>\n"
       << "\n</body>\n</html>\n";
  return html.str();
}

// One row per invoice, in the order of the list, with a closing row of sums. Unlike the issued
// register, it does not split an invoice with several rates.
std::string ReportPdfService::build_invoices_table(const Json& invoices) {
  if (empty_list(invoices)) return "<p style=\"color:#666;\">No hay facturas en este periodo.</p>";
  std::vector<std::string> rows;
  double sum_base = 0.0, sum_vat = 0.0, sum_irpf = 0.0, sum_total = 0.0;
  for (const auto& listed : invoices) {
    const StoredAsWritten inv(listed);
    const std::string number = inv.listed_number();
    const std::string date = format_es_date(inv.issue_date());
    // A malformed client record throws here, before its name is read. The name is not shortened,
    // as it is in the registers.
    const WrittenParty recipient = listed_recipient(inv);
    const std::string client = recipient.name.printed_or() + " (" + recipient.nif.printed_or() + ")";
    const double base = calc_subtotal(listed);
    const double first_rate = first_line_rate(inv);
    const double vat = calc_vat(listed);
    const double irpf = calc_irpf(listed);
    // Withholding is subtracted: 100 of base, 21 of VAT and 15 of IRPF make 106. Rounding to cents
    // removes the small binary remainders that adding doubles leaves.
    const double total = round2(base + vat - irpf);
    // The sums add the same values that the rows print, so the closing row belongs to exactly the
    // invoices listed above it.
    sum_base += base;
    sum_vat += vat;
    sum_irpf += irpf;
    sum_total += total;
    // The VAT cell covers every line, so every rate of the invoice is named beside it.
    std::string rates = rate_label(first_rate);
    // Only several groups replace the label. Lines at 21% and 10% give "21% / 10%", in the order
    // of the groups; with one group or none the first line's rate stays.
    auto groups = rate_groups(inv);
    if (groups.size() > 1) {
      rates.clear();
      for (const auto& g : groups) rates += (rates.empty() ? "" : " / ") + rate_label(g.rate);
    }
    rows.push_back("<tr><td>" + esc(number) + "</td><td>" + esc(date) + "</td><td>" + esc(client) +
                   "</td><td class=\"num\">" + format_es_number(base) + "</td><td class=\"num\">" + rates +
                   "</td><td class=\"num\">" + format_es_number(vat) + "</td><td class=\"num\">" +
                   format_es_number(irpf) + "</td><td class=\"num\">" + format_es_number(total) + "</td></tr>");
  }
  std::string joined;
  // The line break goes between rows and not after the last one, because the return statement adds
  // its own before the totals.
  for (size_t i = 0; i < rows.size(); ++i) joined += (i ? "\n" : "") + rows[i];
  // The cells add up to the eight headings: three under the label, then base, an empty one for the
  // rate, VAT, IRPF and total. The sums are rounded once more, since 0.1 + 0.2 is not exactly 0.3
  // in doubles.
  const std::string totals_row =
      "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td><td class=\"num\">" +
      format_es_number(round2(sum_base)) + "</td><td></td><td class=\"num\">" + format_es_number(round2(sum_vat)) +
      "</td><td class=\"num\">" + format_es_number(round2(sum_irpf)) + "</td><td class=\"num\">" +
      format_es_number(round2(sum_total)) + "</td></tr>";
  return header_block({"<th>N&ordm; Factura</th>", "<th>Fecha</th>", "<th>Cliente (NIF)</th>",
                       "<th class=\"num\">Base Imp.</th>", "<th class=\"num\">IVA</th>",
                       "<th class=\"num\">Cuota IVA</th>", "<th class=\"num\">Ret. IRPF</th>",
                       "<th class=\"num\">Total</th>"}) +
         joined + "\n" + totals_row + "\n</table>";
}

// Prints the breakdown in the order given, one row per entry, and adds the totals from those
// entries. The report's `totals` are not used here.
std::string ReportPdfService::build_vat_table(const Json& vat_breakdown) {
  if (empty_list(vat_breakdown)) return "<p style=\"color:#666;\">Sin datos de IVA.</p>";
  std::string rows;
  double total_base = 0.0, total_vat = 0.0;
  for (const auto& entry : vat_breakdown) {
    const Json& rate = entry.at("vat_rate");
    const Json& base = entry.at("tax_base");
    const Json& vat = entry.at("vat_amount");
    // The three figures are checked before any of them is added, so text or null ends in one clear
    // error and not in a failed conversion halfway through the row.
    if (!base.is_number() || !vat.is_number() || !rate.is_number())
      throw InvalidValueError("VAT breakdown figures must be numbers");
    total_base += base.get<double>();
    total_vat += vat.get<double>();
    // A rate of 0 is shown by the word "Exento" and not as "0%". Its base still counts in the
    // total.
    const std::string label = rate.get<double>() == 0 ? "Exento" : rate_label(rate.get<double>());
    if (!rows.empty()) rows += "\n";
    rows += "<tr><td>" + label + "</td><td class=\"num\">" + format_es_currency(base) + "</td><td class=\"num\">" +
            format_es_currency(vat) + "</td></tr>";
  }
  return header_block({"<th style=\"width:30%;\">Tipo IVA</th>", "<th class=\"num\">Base Imponible</th>",
                       "<th class=\"num\">Cuota IVA</th>"}) +
         rows + "\n<tr class=\"totals\">\n    <td><strong>TOTAL</strong></td>\n    <td class=\"num\">" +
         format_es_currency(round2(total_base)) + "</td>\n    <td class=\"num\">" +
         format_es_currency(round2(total_vat)) + "</td>\n</tr>\n</table>";
}

// Prints a summary prepared beforehand: the percentage is taken from the data and not worked out
// from the two counts shown beside it. The five keys are required.
std::string ReportPdfService::build_irpf_section(const Json& irpf) {
  const Json& total_base = irpf.at("total_base");
  const Json& total_withheld = irpf.at("total_withheld");
  const Json& invoice_count = irpf.at("invoice_count");
  const Json& total_invoices = irpf.at("total_invoices");
  const Json& pct = irpf.at("pct_with_irpf");
  if (!pct.is_number()) throw InvalidValueError("pct_with_irpf must be a number");
  std::string alert;
  // The limit itself counts: 70.0 shows the notice and 69.9 does not. It stays hidden when the
  // number of invoices is zero or not a number, as a percentage of nothing says nothing.
  if (pct.get<double>() >= 70.0 && total_invoices.is_number() && total_invoices.get<double>() > 0) {
    alert =
        "<div class=\"alert\">&#9888; M&aacute;s del 70% de sus facturas incluyen retenci&oacute;n IRPF. En este "
        "caso, la presentaci&oacute;n del Modelo 130 NO es obligatoria. Consulte con su asesor fiscal.</div>";
  }
  // The two amounts must be numbers, or format_es_currency throws. The counts are printed in the
  // form they have and are escaped for that reason. The notice, if there is one, stands below the
  // box.
  return "<div class=\"summary-box\">\n" +
         summary_row("Base sujeta a retenci&oacute;n:", {format_es_currency(total_base)}) +
         summary_row("Total retenciones IRPF:", {format_es_currency(total_withheld)}) +
         summary_row("Facturas con retenci&oacute;n:", {esc(plain(invoice_count)) + " de " + esc(plain(total_invoices)),
                                                        "(" + format_es_number(pct, 1) + "%)"}) +
         "</div>\n" + alert;
}

// Clients appear in the order of the data, one row each, and no totals row is added. The six keys
// read for a client are required.
std::string ReportPdfService::build_clients_table(const Json& clients) {
  if (empty_list(clients)) return "<p style=\"color:#666;\">Sin datos de clientes.</p>";
  std::string rows;
  for (const auto& c : clients) {
    if (!rows.empty()) rows += "\n";
    rows += "<tr><td>" + esc(plain(c.at("name"))) + " (" + esc(plain(c.at("nif"))) + ")</td><td class=\"num\">" +
            esc(plain(c.at("count"))) + "</td>";
    // The order of the keys is the order of the last four headings; changing one without the other
    // would put amounts under the wrong title. A value that is not a number throws.
    for (const char* key : {"tax_base", "vat_amount", "irpf_amount", "total"})
      rows += "<td class=\"num\">" + format_es_currency(c.at(key)) + "</td>";
    rows += "</tr>";
  }
  return header_block({"<th>Cliente (NIF)</th>", "<th class=\"num\">N&ordm; Fact.</th>",
                       "<th class=\"num\">Base Imp.</th>", "<th class=\"num\">Cuota IVA</th>",
                       "<th class=\"num\">Ret. IRPF</th>", "<th class=\"num\">Total</th>"}) +
         rows + "\n</table>";
}

// Takes the period as well as the figures, because the labels state which quarters the amounts
// cover. Income and withholdings arrive already accumulated and are only formatted here.
std::string ReportPdfService::build_ytd_section(const Json& ytd, const Json& period) {
  const Json& quarter = period.at("quarter");
  const Json& year = period.at("year");
  if (!quarter.is_number()) throw InvalidValueError("The quarter must be a number");
  // The third quarter gives "T1..T3"; the first gives "T1" alone, since there is no range to show.
  const std::string quarter_label = quarter.get<double>() > 1 ? "T1..T" + plain(quarter) : "T1";
  const std::string suffix = quarter_label + " (" + esc(plain(year)) + "):";
  return "<div class=\"summary-box\">\n" +
         summary_row("Ingresos acumulados " + suffix, {format_es_currency(ytd.at("income"))}) +
         summary_row("Retenciones acumuladas " + suffix, {format_es_currency(ytd.at("withholdings"))}) +
         "    <div class=\"summary-row\" style=\"color:#666; font-size:8pt; margin-top:6px;\">\n"
         "        <em>Nota: Los gastos deducibles deben ser proporcionados por el aut&oacute;nomo\n"
         "        o registrados en el m&oacute;dulo de gastos (si est&aacute; disponible).</em>\n"
         "    </div>\n"
         "</div>";
}

}  // namespace nubelia
