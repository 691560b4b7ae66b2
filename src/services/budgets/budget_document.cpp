/*
 * Builds the quote page as one HTML string and supplies the file names and mail texts that go with
 * it. The renderer picks a language column once, then streams the page from top to bottom, taking
 * fixed words from the label table and escaping the texts of the budget and issuer on the way.
 * Amounts come from the budget's own methods, so nothing is summed here. The functions share no
 * changeable state and can be called in any order; the logo block is the one part that reads the
 * disk.
 */
#include "services/budgets/budget_document.h"

#include <array>
#include <filesystem>
#include <sstream>

#include "services/documents/document_html.h"
#include "services/documents/document_service.h"
#include "services/invoicing/invoice_issuing.h"
#include "utils/formatters.h"
#include "utils/logging.h"
#include "utils/numbers.h"
#include "utils/text.h"

namespace nubelia {

using namespace document_html;

namespace {

// Every fixed word of the page, in the order es, en, ca.
enum Label {
  // The enumerators are row numbers of kLabels, so a new label needs a row at the same position
  // there.
  kTitle,
  kNumber,
  kDate,
  kValidUntil,
  kFrom,
  kTo,
  kDesc,
  kQty,
  kUnitPrice,
  kVat,
  kSubtotal,
  kIvaTotal,
  kIrpf,
  kTotal,
  kPaymentTerms,
  kNotes,
  kBank,
  kNotInvoice,
  // Stays last: its value is the number of labels before it, which sizes the table.
  kLabelCount
};

using LabelRow = std::array<const char*, 3>;
// Rows are matched to Label by position alone. A row too many does not compile, but a missing one
// leaves null pointers at the end, which must not reach the std::string built in
// render_budget_html.
constexpr std::array<LabelRow, kLabelCount> kLabels = {{
    {"PRESUPUESTO", "QUOTE", "PRESSUPOST"},
    {"Nº", "No", "Núm"},
    {"Fecha", "Date", "Data"},
    {"Válido hasta", "Valid until", "Vàlid fins"},
    {"De", "From", "De"},
    {"Para", "To", "Per a"},
    {"Descripción", "Description", "Descripció"},
    {"Cantidad", "Quantity", "Quantitat"},
    {"Precio unidad", "Unit price", "Preu unitat"},
    {"IVA", "VAT", "IVA"},
    {"Base imponible", "Subtotal", "Base imposable"},
    {"Total IVA", "VAT Total", "Total IVA"},
    {"IRPF", "Withholding", "IRPF"},
    {"TOTAL", "TOTAL", "TOTAL"},
    {"Condiciones de pago", "Payment terms", "Condicions de pagament"},
    {"Notas", "Notes", "Notes"},
    {"Datos bancarios", "Bank details", "Dades bancàries"},
    {"NO ES FACTURA", "NOT AN INVOICE", "NO ÉS FACTURA"},
}};

// The class names here are the ones render_budget_html writes, so rename them in both places. The
// totals table floats right, and the footer's "clear: both" makes it start below that table
// instead of beside it.
constexpr const char* kStyle = R"CSS(
body { font-family: Helvetica, Arial, sans-serif; font-size: 10pt; color: #222; }
h1 { color: #006d77; margin-bottom: 0; }
.watermark { float: right; border: 2px solid #c94; color: #c94; padding: 6px 12px; font-weight: bold; letter-spacing: 1px; }
.meta { margin-bottom: 20px; }
.parties { display: table; width: 100%; margin-bottom: 20px; }
.party { display: table-cell; width: 50%; vertical-align: top; }
table.items { width: 100%; border-collapse: collapse; margin-bottom: 15px; }
table.items th { background: #006d77; color: #fff; padding: 6px; text-align: left; }
table.items td { padding: 5px; border-bottom: 1px solid #ddd; }
.num { text-align: right; }
table.totals { float: right; width: 40%; }
table.totals td { padding: 4px 8px; }
table.totals td.label { text-align: right; }
table.totals td.total { font-size: 13pt; font-weight: bold; color: #fff; background: #006d77; }
.footer { margin-top: 40px; clear: both; font-size: 9pt; color: #666; border-top: 1px solid #ddd; padding-top: 8px; }
)CSS";

// The box the logo is fitted into; the page prints the size that fit_logo returns, not these
// limits.
constexpr int kLogoWidth = 160;
constexpr int kLogoHeight = 60;

// Column of the label table: exact codes only, English for anything else.
int column_of(const std::string& language) {
  // The numbers are positions in a LabelRow. The comparison is case-sensitive, so "ES" or "es-ES"
  // gives column 1, the English one.
  if (language == "es") return 0;
  if (language == "ca") return 2;
  return 1;
}

// A missing key and a null value both read as empty text. A value that is no string prints as its
// JSON text, so a number 123 becomes "123".
std::string issuer_text(const Json& issuer, const char* key) {
  if (!issuer.is_object()) return {};
  auto it = issuer.find(key);
  if (it == issuer.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// An empty object counts as no issuer, which keeps a bare "NIF:" line off the page.
bool issuer_given(const Json& issuer) { return issuer.is_object() && !issuer.empty(); }

// Rates print with their decimals (10.5 %), as the totals use them.
std::string rate(double value) { return rate_text(value) + " %"; }

// Absent and empty texts become the same here, so a non-empty result also proves that the optional
// may be dereferenced.
std::string text_of(const std::optional<std::string>& value) { return value.value_or(""); }

// Takes text that is already escaped: run before esc, its own "<br>" tags would be escaped too and
// show up as words.
std::string replace_line_feeds(std::string text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("<br>") : std::string(1, c);
  return out;
}

}  // namespace

std::string embed_budget_logo(const std::string& logo_path) {
  std::error_code ec;
  // The error_code form of exists does not throw, so a path that cannot be examined counts as no
  // logo, without a log entry.
  if (logo_path.empty() || !std::filesystem::exists(logo_path, ec)) return {};
  try {
    const LogoImage logo = fit_logo(logo_path, kLogoWidth, kLogoHeight);
    // An unusable image can show as an empty data_uri or as an exception. Both are logged and give
    // an empty block, so a bad logo does not stop the quote.
    if (logo.data_uri.empty()) {
      get_logger("services.budget_service")->error("budget logo embed failed: {} is no usable image", logo_path);
      return {};
    }
    return "<div class=\"logo\"><img src=\"" + logo.data_uri + "\" width=\"" + std::to_string(logo.width) +
           "\" height=\"" + std::to_string(logo.height) + "\"/></div>";
  } catch (const std::exception& e) {
    get_logger("services.budget_service")->error("budget logo embed failed: {}", e.what());
    return {};
  }
}

std::string render_budget_html(const Budget& budget, const std::string& language, const Json& issuer) {
  const int column = column_of(language);
  auto label = [&](Label key) { return std::string(kLabels[key][column]); };
  std::ostringstream h;
  h << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><style>" << kStyle << "</style></head><body>\n";
  h << "<div class=\"watermark\">" << label(kNotInvoice) << "</div>\n";
  // Works without an issuer too: the path is then empty text, which gives an empty block.
  h << embed_budget_logo(issuer_text(issuer, "logo_path")) << "\n";
  h << "<h1>" << label(kTitle) << "</h1>\n";
  h << "<div class=\"meta\"><b>" << label(kNumber) << ":</b> " << esc(budget.full_budget_number()) << "<br><b>"
    << label(kDate) << ":</b> " << format_date(std::optional<LocalDateTime>(budget.issue_date.local), "%d/%m/%Y")
    << "<br><b>" << label(kValidUntil) << ":</b> "
    << (budget.valid_until ? format_date(std::optional<LocalDateTime>(budget.valid_until->local), "%d/%m/%Y")
                           : std::string("—"))
    << "</div>\n";

  h << "<div class=\"parties\"><div class=\"party\"><b>" << label(kFrom) << "</b><br>";
  // The heading of this cell is already written, so without an issuer the left column stays in
  // place and the customer stays on the right.
  if (issuer_given(issuer)) {
    h << "<b>" << esc(issuer_text(issuer, "name")) << "</b><br>NIF: " << esc(issuer_text(issuer, "nif")) << "<br>"
      << esc(issuer_text(issuer, "address"));
  }
  h << "</div><div class=\"party\"><b>" << label(kTo) << "</b><br><b>" << esc(text_of(budget.customer_name))
    << "</b><br>NIF: " << esc(text_of(budget.customer_nif)) << "<br>" << esc(text_of(budget.customer_address))
    << "</div></div>\n";

  h << "<table class=\"items\"><thead><tr><th>" << label(kDesc) << "</th><th class=\"num\">" << label(kQty)
    << "</th><th class=\"num\">" << label(kUnitPrice) << "</th><th class=\"num\">" << label(kVat)
    << "</th><th class=\"num\">Total</th></tr></thead><tbody>\n";
  // The last cell of a line takes the total with VAT, while the first row of the totals table
  // takes the subtotal, so that column is not meant to add up to that row.
  for (const InvoiceItem& item : budget.items) {
    h << "<tr><td>" << esc(item.description) << "</td><td class=\"num\">" << shortest_double_text(item.quantity)
      << "</td><td class=\"num\">" << money(item.unit_price) << "</td><td class=\"num\">" << rate(item.vat_rate)
      << "</td><td class=\"num\">" << money(item.total_with_vat()) << "</td></tr>\n";
  }
  h << "</tbody></table>\n";

  h << "<table class=\"totals\">";
  h << "<tr><td class=\"label\">" << label(kSubtotal) << ":</td><td class=\"num\">" << money(budget.subtotal())
    << "</td></tr>";
  h << "<tr><td class=\"label\">" << label(kIvaTotal) << ":</td><td class=\"num\">" << money(budget.iva_total())
    << "</td></tr>";
  // The minus sign is written by hand, so the amount must be positive; a budget without
  // withholding gets no such row.
  if (budget.irpf_total() > 0) {
    h << "<tr><td class=\"label\">" << label(kIrpf) << " (" << rate(budget.irpf_rate) << "):</td><td class=\"num\">-"
      << money(budget.irpf_total()) << "</td></tr>";
  }
  h << "<tr><td class=\"label total\">" << label(kTotal) << ":</td><td class=\"num total\">"
    << money(budget.total_amount()) << "</td></tr></table>\n";

  h << "<div class=\"footer\">";
  // The lines are collected first, so the heading appears only when at least one of them has text.
  // Breaks go between lines only: with just an IBAN there is one line and no "<br>".
  if (budget.banking) {
    std::vector<std::string> lines;
    const BankingInfo& bank = *budget.banking;
    if (!text_of(bank.bank_name).empty()) lines.push_back(esc(*bank.bank_name));
    if (!text_of(bank.iban).empty()) lines.push_back("IBAN: " + esc(*bank.iban));
    if (!text_of(bank.swift).empty()) lines.push_back("SWIFT/BIC: " + esc(*bank.swift));
    if (!lines.empty()) {
      h << "<p><b>" << label(kBank) << ":</b><br>";
      for (size_t i = 0; i < lines.size(); ++i) h << (i ? "<br>" : "") << lines[i];
      h << "</p>";
    }
  }
  // Escaping comes first and the line breaks second, so the terms keep their line layout while
  // their own markup stays plain text.
  if (!text_of(budget.payment_terms).empty()) {
    h << "<p><b>" << label(kPaymentTerms) << ":</b><br>" << replace_line_feeds(esc(*budget.payment_terms)) << "</p>";
  }
  if (!text_of(budget.notes).empty()) h << "<p><b>" << label(kNotes) << ":</b> " << esc(*budget.notes) << "</p>";
  h << "</div>\n</body></html>\n";
  return h.str();
}

// The name depends on the budget number alone, so printing the same quote again aims at the same
// file.
std::string budget_pdf_name(const Budget& budget) {
  return "presupuesto_" + invoice_file_stem(budget.full_budget_number()) + ".pdf";
}

std::string signed_pdf_path_of(const std::string& pdf_path) {
  const size_t n = pdf_path.size();
  // The length test comes first because n is unsigned: for a path of three characters, n - 4 would
  // wrap to a huge position. "a.PDF" becomes "a_signed.pdf", and "a_signed.pdf" would become
  // "a_signed_signed.pdf", so pass the unsigned path.
  if (n >= 4 && to_lower_ascii(pdf_path.substr(n - 4)) == ".pdf") return pdf_path.substr(0, n - 4) + "_signed.pdf";
  return pdf_path + "_signed.pdf";
}

// The fallback differs from the page's: "fr" gives Spanish mail texts here but an English document
// in render_budget_html. The name and number go in unescaped, as the body is built as plain text
// with line feeds.
BudgetMailTexts budget_mail_texts(const std::string& language, const std::string& budget_number,
                                  const std::string& customer_name) {
  if (language == "en") {
    return {"Quote " + budget_number,
            "Dear " + customer_name + ",\n\nPlease find attached quote " + budget_number + ".\n\nBest regards."};
  }
  if (language == "ca") {
    return {"Pressupost " + budget_number, "Benvolgut/da " + customer_name + ",\n\nAdjunt trobareu el pressupost " +
                                               budget_number + ".\n\nSalutacions."};
  }
  return {"Presupuesto " + budget_number, "Estimado/a " + customer_name + ",\n\nAdjunto encontrará el presupuesto " +
                                              budget_number + ".\n\nUn saludo."};
}

}  // namespace nubelia
