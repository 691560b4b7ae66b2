// The "modern" and "elegant" A4 invoice layouts, both printed from the render context.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "services/documents/document_html.h"
#include "services/documents/document_service.h"
#include "utils/numbers.h"

namespace nubelia {

using namespace document_html;

namespace {

// The class names are a contract with the markup in render_modern_html and the shared helpers. The
// helpers emit "num", "rectifies" and "pay-line" for both layouts, so renaming one of these means
// changing both style sheets and the helper. Columns are laid out with tables and cell widths
// throughout.
constexpr const char* kModernStyle = R"CSS(
@page { size: A4; margin: 1.2cm; }
body { font-family: Helvetica, Arial, sans-serif; font-size: 9.5pt; color: #2c3340; margin: 0; padding: 0; }
table { width: 100%; border-collapse: collapse; }
.head td { vertical-align: top; padding: 0; }
.head-qr { text-align: center; width: 180px; }
.head-date { text-align: right; font-size: 9pt; }
.qr-title { font-size: 13pt; font-weight: bold; color: #2f3b52; margin-bottom: 2px; }
.qr-label { font-size: 8pt; font-weight: bold; letter-spacing: 1px; color: #2f3b52; margin-top: 2px; }
.qr-sub { font-size: 6.5pt; color: #8a93a3; }
.muted { color: #8a93a3; }
.title { font-size: 24pt; font-weight: bold; color: #2f3b52; margin: 14px 0 0 0; }
.inv-number { font-size: 12pt; color: #5b6573; margin-top: 2px; }
.rectifies { font-size: 8.5pt; color: #c0392b; margin-top: 3px; }
.rule { border-top: 3px solid #2f3b52; margin: 10px 0 14px 0; }
.parties td { vertical-align: top; width: 50%; padding: 0 6px; }
.party-card { background-color: #f5f6f8; border: 1px solid #e4e7ec; padding: 10px 12px; }
.party-tag { font-size: 7.5pt; letter-spacing: 1.5px; color: #8a93a3; margin-bottom: 4px; }
.party-name { font-size: 11pt; font-weight: bold; color: #2f3b52; margin-bottom: 3px; }
.party-line { font-size: 8.5pt; color: #5b6573; margin: 1px 0; }
.concepto { margin: 12px 2px 6px 2px; font-size: 9pt; }
.items th { background-color: #2f3b52; color: #ffffff; font-size: 8pt; letter-spacing: 0.5px; padding: 7px 8px; text-align: left; }
.items td { padding: 7px 8px; border-bottom: 1px solid #e4e7ec; font-size: 9pt; }
.items td.num, .items th.num { text-align: right; }
.items .desc { color: #2c3340; }
.lower { margin-top: 12px; }
.lower td { vertical-align: top; padding: 0 6px; }
.vat-table th { background-color: #eef0f3; color: #5b6573; font-size: 7.5pt; letter-spacing: 0.5px; padding: 5px 8px; text-align: left; border-bottom: 1px solid #e4e7ec; }
.vat-table td { padding: 5px 8px; font-size: 8.5pt; border-bottom: 1px solid #e4e7ec; }
.vat-table td.num, .vat-table th.num { text-align: right; }
.totals td { padding: 4px 2px; font-size: 9.5pt; }
.totals .t-label { color: #5b6573; }
.totals .t-val { text-align: right; font-weight: bold; }
.totals .neg { color: #c0392b; }
.grand-tbl { width: 100%; margin-top: 8px; }
.grand-tbl td { background-color: #2f3b52; color: #ffffff; font-size: 13pt; padding: 9px 10px; }
.grand-tbl .g-label { width: 54%; font-weight: bold; }
.grand-tbl .g-val { width: 46%; text-align: right; font-weight: bold; }
.pay-box { background-color: #f5f6f8; border: 1px solid #e4e7ec; padding: 9px 12px; margin-top: 14px; }
.pay-tag { font-size: 7.5pt; letter-spacing: 1.5px; color: #8a93a3; margin-bottom: 3px; }
.pay-line { font-size: 8.5pt; color: #5b6573; margin: 1px 0; }
.pay-method { font-size: 10pt; font-weight: bold; color: #2f3b52; }
.footer { margin-top: 14px; padding-top: 8px; border-top: 1px solid #e4e7ec; font-size: 6.8pt; color: #8a93a3; text-align: justify; }
)CSS";

// Differs from the modern sheet in some class names, such as "p-line" for "party-line", and has no
// "neg" rule, which is why the withholding row of this layout sets its red inline.
constexpr const char* kElegantStyle = R"CSS(
@page { size: A4; margin: 1.4cm; }
body { font-family: Helvetica, Arial, sans-serif; font-size: 9.5pt; color: #33373f; margin: 0; padding: 0; }
table { width: 100%; border-collapse: collapse; }
.top td { vertical-align: top; padding: 0; }
.heading { font-size: 22pt; font-weight: bold; letter-spacing: 4px; color: #3d4a6b; }
.heading-sub { font-size: 10pt; letter-spacing: 1px; color: #9aa0ad; margin-top: 3px; }
.rectifies { font-size: 8.5pt; color: #c0392b; margin-top: 3px; }
.logo-cell { text-align: right; }
.accent-rule { border-top: 2px solid #3d4a6b; margin: 12px 0; }
.meta { background-color: #f4f5f7; }
.meta td { padding: 7px 10px; font-size: 8.5pt; }
.meta .k { color: #9aa0ad; letter-spacing: 0.5px; }
.meta .v { font-weight: bold; color: #3d4a6b; }
.parties td { vertical-align: top; width: 50%; padding: 14px 14px 14px 0; }
.p-tag { font-size: 7.5pt; letter-spacing: 2px; color: #3d4a6b; border-bottom: 1px solid #e2e4e9; padding-bottom: 3px; margin-bottom: 5px; }
.p-name { font-size: 10.5pt; font-weight: bold; margin-bottom: 2px; }
.p-line { font-size: 8.5pt; color: #5b616d; margin: 1px 0; }
.items th { font-size: 7.5pt; letter-spacing: 1px; color: #3d4a6b; text-align: left; padding: 6px 8px; border-bottom: 2px solid #3d4a6b; }
.items td { padding: 7px 8px; font-size: 9pt; border-bottom: 1px solid #ececf0; }
.items td.num, .items th.num { text-align: right; }
.sum { margin-top: 16px; }
.sum td { vertical-align: top; padding: 0; }
.sum .pay-cell { padding-right: 16px; }
.totals { width: 100%; }
.totals td { padding: 4px 2px; font-size: 9.5pt; }
.totals .t-label { color: #5b616d; }
.totals .t-val { text-align: right; font-weight: bold; }
.grand-tbl { width: 100%; margin-top: 5px; }
.grand-tbl td { background-color: #3d4a6b; color: #ffffff; font-size: 12pt; padding: 8px 10px; }
.grand-tbl .g-label { width: 52%; }
.grand-tbl .g-val { width: 48%; text-align: right; }
.pay-tag { font-size: 7.5pt; letter-spacing: 2px; color: #3d4a6b; margin-bottom: 4px; }
.pay-method { font-weight: bold; font-size: 9.5pt; margin-bottom: 3px; }
.pay-line { font-size: 8.5pt; color: #5b616d; margin: 1px 0; }
.top-qr { text-align: center; width: 180px; padding-bottom: 4px; }
.qr-cap { font-size: 6.5pt; color: #9aa0ad; }
.top-qr .qr-title { font-size: 12pt; font-weight: bold; color: #3d4a6b; margin-bottom: 2px; }
.qr-vf { font-size: 6.5pt; font-weight: bold; letter-spacing: 0.5px; color: #3d4a6b; }
.footer { margin-top: 16px; padding-top: 8px; border-top: 1px solid #e2e4e9; font-size: 6.8pt; color: #9aa0ad; text-align: justify; }
)CSS";

// Goes by the first letter alone: "R1" or "R4" is corrective, "F1" is not, and an empty type
// counts as an ordinary invoice.
bool is_rectifying(const RenderContext& ctx) { return !ctx.invoice_type.empty() && ctx.invoice_type[0] == 'R'; }

// Translated texts are passed as Spanish, English, Catalan, here and in the other `t` calls; a new
// text must keep that order.
std::string heading_text(const RenderContext& ctx) {
  return is_rectifying(ctx) ? ctx.t("FACTURA RECTIFICATIVA", "CORRECTIVE INVOICE", "FACTURA RECTIFICATIVA")
                            : ctx.t("FACTURA", "INVOICE", "FACTURA");
}

// Returns nothing for an ordinary invoice, and nothing for a corrective one that records neither
// number nor series of the original. One of the two is enough for the line to appear.
std::string rectifies_line(const Invoice& invoice, const RenderContext& ctx) {
  if (!is_rectifying(ctx) || (invoice.original_invoice_number.empty() && invoice.original_invoice_series.empty()))
    return {};
  return "<div class=\"rectifies\">" + ctx.t("Rectifica a la factura ", "Corrects invoice ", "Rectifica la factura ") +
         esc(reference_of_original(invoice)) + "</div>";
}

// Yields five cells without the surrounding row tag, because the elegant layout puts a background
// on some rows. The order (description, quantity, unit price, VAT rate, amount before VAT) must
// match the header row of both layouts, so a new column means editing three places.
std::string item_cells(const InvoiceItem& item) {
  return "<td class=\"desc\">" + esc(item.description) + "</td><td class=\"num\">" + quantity_text(item.quantity) +
         "</td><td class=\"num\">" + money(item.unit_price) + "</td><td class=\"num\">" + rate_text(item.vat_rate) +
         "%</td><td class=\"num\">" + money(item.sum_no_vat()) + "</td>";
}

// Needs both a bank record and the context's flag; otherwise the payment block ends after the
// method.
std::string bank_lines(const RenderContext& ctx) {
  if (!ctx.bank || !ctx.show_bank) return {};
  // A missing or empty field prints a dash, so the block keeps its three lines and a gap in the
  // bank data stays visible.
  auto value = [](const std::optional<std::string>& v) { return v && !v->empty() ? esc(*v) : std::string("—"); };
  return "<div class=\"pay-line\">" + ctx.t("Banco", "Bank", "Banc") + ": " + value(ctx.bank->bank_name) +
         "</div><div class=\"pay-line\">IBAN: " + value(ctx.bank->iban) +
         "</div><div class=\"pay-line\">SWIFT/BIC: " + value(ctx.bank->swift) + "</div>";
}

// Without a logo the result is empty, but the callers still write the table cell around it, so the
// other columns keep their places.
std::string logo_block(const RenderContext& ctx) {
  if (ctx.logo_data.empty()) return {};
  return "<img src=\"" + ctx.logo_data + "\" width=\"" + std::to_string(ctx.logo_width) + "\" height=\"" +
         std::to_string(ctx.logo_height) + "\">";
}

// The caller passes the class because the layouts style these lines under different names. Without
// an issuer nothing is printed.
std::string contact_lines(const Invoice& invoice, const char* css_class) {
  std::string out;
  if (!invoice.issuer) return out;
  // Iterates over the addresses of the two optional fields: `*v` is the optional and `**v` its
  // text. A field that is missing or empty is skipped and leaves no blank line.
  for (const auto* v : {&invoice.issuer->email, &invoice.issuer->phone})
    if (*v && !(*v)->empty()) out += std::string("<div class=\"") + css_class + "\">" + esc(**v) + "</div>";
  return out;
}

// Shared by both layouts so that the withheld amount is formatted the same way in each.
std::string irpf_cell_value(const Invoice& invoice) { return withholding_money(invoice.irpf_amount()); }

// Opens html and body and leaves them open; the footer statement at the end of each renderer
// closes them. The style sheet is embedded, so the page needs no separate CSS file.
std::string head(const RenderContext& ctx, const char* style) {
  return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<title>" + esc(ctx.invoice_type_text) +
         "</title>\n<style>" + style + "</style>\n</head>\n<body>\n";
}

}  // namespace

// Prepares the variable pieces as strings first (item rows, VAT rows, withholding row, QR block)
// and then writes the page from top to bottom. A piece that does not apply stays an empty string
// and can be streamed without a further test. Values from the invoice go through esc() before they
// enter the markup, while the fixed texts are written as they are.
std::string DocumentService::render_modern_html(const Invoice& invoice, const std::string& language) const {
  const RenderContext ctx = prepare_context(invoice, language);
  const auto& t = ctx.t;
  // Stands in for a missing issuer, so name, NIF and address print as empty text. It must be
  // declared before the reference and live as long, because `issuer` may refer to it.
  const Issuer no_issuer;
  const Issuer& issuer = invoice.issuer ? *invoice.issuer : no_issuer;

  std::string items_html;
  for (const auto& item : invoice.items) items_html += "<tr>" + item_cells(item) + "</tr>";

  // The context is const, so the groups are copied before sorting. They are put in ascending order
  // of rate: 21, 4, 10 prints as 4, 10, 21.
  auto groups = ctx.vat_groups;
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string vat_html;
  // `sums.first` is the taxable base of the rate and `sums.second` its VAT, in the order of the
  // BASE and CUOTA headers below.
  for (const auto& [rate, sums] : groups)
    vat_html += "<tr><td>" + rate_text(rate) + "%</td><td class=\"num\">" + money(sums.first) +
                "</td><td class=\"num\">" + money(sums.second) + "</td></tr>";

  // Stays empty when no withholding applies, and the totals table then simply has one row fewer.
  std::string irpf_row;
  if (invoice.irpf_applies())
    irpf_row = "<tr><td class=\"t-label\">" + t("Retención IRPF", "IRPF Withholding", "Retenció IRPF") + " (" +
               rounded_rate(invoice.irpf_rate) + "%)</td><td class=\"t-val neg\">" + irpf_cell_value(invoice) +
               "</td></tr>";

  // The description is escaped here and must not be escaped again where it is streamed, or an
  // ampersand would show as "&amp;" on the page. An invoice without a description gets a general
  // phrase in its place.
  const std::string concepto = invoice.description.empty() ? t("Venta de productos/servicios", "Sale of goods/services",
                                                               "Venda de productes/serveis")
                                                           : esc(invoice.description);
  // Without a QR code the label is left out too, as it is only added inside this test; the middle
  // header cell remains, empty, and keeps the date at the right.
  std::string qr_block;
  if (!ctx.qr_html.empty()) {
    qr_block = ctx.qr_html;
    // Only a VERI*FACTU invoice may say it can be checked at the tax agency.
    if (ctx.show_verifactu_label)
      qr_block += "<div class=\"qr-label\">VERI*FACTU</div><div class=\"qr-sub\">" +
                  t("Sistema verificable AEAT", "AEAT-verifiable system", "Sistema verificable AEAT") + "</div>";
  }

  std::ostringstream h;
  h << head(ctx, kModernStyle);
  // Three cells side by side: logo, QR block, and date with invoice type. The date and type are
  // set apart by inline spacing, not by a rule of the style sheet.
  h << "<table class=\"head\"><tr><td>" << logo_block(ctx) << "</td><td class=\"head-qr\">" << qr_block
    << "</td><td class=\"head-date\"><div class=\"muted\">" << t("Fecha de emisión", "Issue date", "Data d'emissió")
    << "</div><div><strong>" << esc(issue_day(invoice))
    << "</strong></div><div class=\"muted\" style=\"margin-top:5px;\">" << t("Tipo", "Type", "Tipus")
    << "</div><div><strong>" << esc(ctx.invoice_type) << "</strong></div></td></tr></table>\n";
  // The correction line sits between number and rule, and adds nothing visible for an ordinary
  // invoice.
  h << "<div class=\"title\">" << heading_text(ctx) << "</div>\n<div class=\"inv-number\">"
    << esc(invoice.full_invoice_number()) << "</div>\n"
    << rectifies_line(invoice, ctx) << "\n<div class=\"rule\"></div>\n";
  // The two cards are not symmetrical: the issuer's data comes from the invoice and includes
  // e-mail and phone, while the recipient's comes from the prepared context and has name, NIF and
  // address only.
  h << "<table class=\"parties\"><tr><td><div class=\"party-card\"><div class=\"party-tag\">"
    << t("EMISOR", "ISSUER", "EMISSOR") << "</div><div class=\"party-name\">" << esc(issuer.name)
    << "</div><div class=\"party-line\">NIF: " << esc(issuer.nif) << "</div><div class=\"party-line\">"
    << esc(issuer.address) << "</div>" << contact_lines(invoice, "party-line")
    << "</div></td><td><div class=\"party-card\"><div class=\"party-tag\">"
    << t("DESTINATARIO", "RECIPIENT", "DESTINATARI") << "</div><div class=\"party-name\">" << esc(ctx.recipient_name)
    << "</div><div class=\"party-line\">NIF: " << esc(ctx.recipient_nif) << "</div><div class=\"party-line\">"
    << esc(ctx.recipient_address) << "</div></div></td></tr></table>\n";
  h << "<div class=\"concepto\"><strong>" << t("Concepto", "Subject", "Concepte") << ":</strong> " << concepto
    << "</div>\n";
  // These five headers stand over the cells of item_cells, so the two must change together.
  h << "<table class=\"items\"><tr><th>" << t("DESCRIPCIÓN", "DESCRIPTION", "DESCRIPCIÓ") << "</th><th class=\"num\">"
    << t("CANT.", "QTY", "QUANT.") << "</th><th class=\"num\">" << t("PRECIO UNIT.", "UNIT PRICE", "PREU UNIT.")
    << "</th><th class=\"num\">" << t("IVA %", "VAT %", "IVA %") << "</th><th class=\"num\">"
    << t("IMPORTE", "AMOUNT", "IMPORT") << "</th></tr>" << items_html << "</table>\n";
  // An outer table holds two columns, 54% for the VAT breakdown and 46% for the totals. `irpf_row`
  // is a complete table row and has to be streamed before the totals table closes; the grand total
  // follows in a table of its own so that it can have a filled background.
  h << "<table class=\"lower\"><tr><td style=\"width:54%;\"><table class=\"vat-table\"><tr><th>"
    << t("TIPO IVA", "VAT RATE", "TIPUS IVA") << "</th><th class=\"num\">" << t("BASE", "BASE", "BASE")
    << "</th><th class=\"num\">" << t("CUOTA", "AMOUNT", "QUOTA") << "</th></tr>" << vat_html
    << "</table></td><td style=\"width:46%;\"><table class=\"totals\"><tr><td class=\"t-label\">"
    << t("Base Imponible", "Taxable Base", "Base Imposable") << "</td><td class=\"t-val\">" << money(invoice.subtotal())
    << "</td></tr><tr><td class=\"t-label\">" << t("Total IVA", "Total VAT", "Total IVA") << "</td><td class=\"t-val\">"
    << money(invoice.total_vat()) << "</td></tr>" << irpf_row
    << "</table><table class=\"grand-tbl\"><tr><td class=\"g-label\">TOTAL</td><td class=\"g-val\">"
    << money(invoice.total_amount()) << "</td></tr></table></td></tr></table>\n";
  h << "<div class=\"pay-box\"><div class=\"pay-tag\">" << t("MÉTODO DE PAGO", "PAYMENT METHOD", "MÈTODE DE PAGAMENT")
    << "</div><div class=\"pay-method\">" << esc(ctx.payment_label) << "</div>" << bank_lines(ctx) << "</div>\n";
  // Closes the body and html tags that head() opened, so it has to remain the last output.
  h << "<div class=\"footer\">" << esc(ctx.gdpr) << "</div>\n</body>\n</html>\n";
  return h.str();
}

// Follows the same plan as the modern layout with other groupings: a band of invoice facts under
// the heading, payment and totals side by side, and VAT shown inside the totals instead of in a
// separate table. The invoice description is not printed here.
std::string DocumentService::render_elegant_html(const Invoice& invoice, const std::string& language) const {
  const RenderContext ctx = prepare_context(invoice, language);
  const auto& t = ctx.t;
  const Issuer no_issuer;
  const Issuer& issuer = invoice.issuer ? *invoice.issuer : no_issuer;

  std::string items_html;
  // Loops by index because the stripe depends on the position: index 0 is plain, 1 shaded, 2
  // plain, so the second, fourth and later even rows get the background.
  for (size_t i = 0; i < invoice.items.size(); ++i)
    items_html += std::string("<tr") + (i % 2 == 1 ? " style=\"background-color:#f7f8fa;\"" : "") + ">" +
                  item_cells(invoice.items[i]) + "</tr>";

  std::string irpf_row;
  // Red is set on the cell itself, as this layout's style sheet has no class for negative amounts.
  if (invoice.irpf_applies())
    irpf_row = "<tr><td class=\"t-label\">" + t("Retención IRPF", "IRPF Withholding", "Retenció IRPF") + " (" +
               rounded_rate(invoice.irpf_rate) + "%)</td><td class=\"t-val\" style=\"color:#c0392b;\">" +
               irpf_cell_value(invoice) + "</td></tr>";

  // Here the caption comes before the VERI*FACTU mark, the reverse of the modern layout; both are
  // left out when there is no QR code.
  std::string qr_block;
  if (!ctx.qr_html.empty()) {
    qr_block = ctx.qr_html;
    // Only a VERI*FACTU invoice may say it can be checked at the tax agency.
    if (ctx.show_verifactu_label)
      qr_block += "<br><span class=\"qr-cap\">" + t("Verificable AEAT", "AEAT-verifiable", "Verificable AEAT") +
                  "</span><br><span class=\"qr-vf\">VERI*FACTU</span>";
  }
  // Escaped once here because two cells of the band below print it.
  const std::string date = esc(issue_day(invoice));
  // Writes label and value as given, so callers must escape a value that comes from the invoice
  // before passing it.
  auto fact = [](const std::string& k, const std::string& v) {
    return "<td><span class=\"k\">" + k + "</span><br><span class=\"v\">" + v + "</span></td>";
  };

  std::ostringstream h;
  h << head(ctx, kElegantStyle);
  // The heading, number and correction line share the first cell; the QR cell and the logo cell
  // are written even when empty, so the heading keeps its column.
  h << "<table class=\"top\"><tr><td><div class=\"heading\">" << heading_text(ctx)
    << "</div><div class=\"heading-sub\">" << esc(invoice.full_invoice_number()) << "</div>"
    << rectifies_line(invoice, ctx) << "</td><td class=\"top-qr\">" << qr_block << "</td><td class=\"logo-cell\">"
    << logo_block(ctx) << "</td></tr></table>\n";
  h << "<div class=\"accent-rule\"></div>\n<table class=\"meta\"><tr>"
    << fact(t("TIPO", "TYPE", "TIPUS"), esc(ctx.invoice_type))
    << fact(t("Nº FACTURA", "INVOICE No", "Nº FACTURA"), esc(invoice.full_invoice_number()))
    << fact(t("FECHA OPERACIÓN", "OPERATION DATE", "DATA OPERACIÓ"), date)
    << fact(t("FECHA EMISIÓN", "ISSUE DATE", "DATA EMISSIÓ"), date) << "</tr></table>\n";
  // Passes "p-line" to contact_lines, the class this style sheet defines; with the modern name the
  // e-mail and phone would lose their style.
  h << "<table class=\"parties\"><tr><td><div class=\"p-tag\">" << t("EMISOR", "ISSUER", "EMISSOR")
    << "</div><div class=\"p-name\">" << esc(issuer.name) << "</div><div class=\"p-line\">NIF: " << esc(issuer.nif)
    << "</div><div class=\"p-line\">" << esc(issuer.address) << "</div>" << contact_lines(invoice, "p-line")
    << "</td><td><div class=\"p-tag\">" << t("DESTINATARIO", "RECIPIENT", "DESTINATARI")
    << "</div><div class=\"p-name\">" << esc(ctx.recipient_name)
    << "</div><div class=\"p-line\">NIF: " << esc(ctx.recipient_nif) << "</div><div class=\"p-line\">"
    << esc(ctx.recipient_address) << "</div></td></tr></table>\n";
  // Shorter header texts than in the modern layout, but the same five columns in the order of
  // item_cells.
  h << "<table class=\"items\"><tr><th>" << t("DESCRIPCIÓN", "DESCRIPTION", "DESCRIPCIÓ") << "</th><th class=\"num\">"
    << t("CANT.", "QTY", "QUANT.") << "</th><th class=\"num\">" << t("PRECIO", "PRICE", "PREU")
    << "</th><th class=\"num\">" << t("IVA", "VAT", "IVA") << "</th><th class=\"num\">"
    << t("IMPORTE", "AMOUNT", "IMPORT") << "</th></tr>" << items_html << "</table>\n";
  // Leaves the outer table, its second cell and the totals table open: the VAT rows that follow
  // are written straight into the totals, and the closing tags come after the withholding row.
  h << "<table class=\"sum\"><tr><td class=\"pay-cell\" style=\"width:54%;\"><div class=\"pay-tag\">"
    << t("MÉTODO DE PAGO", "PAYMENT METHOD", "MÈTODE DE PAGAMENT") << "</div><div class=\"pay-method\">"
    << esc(ctx.payment_label) << "</div>" << bank_lines(ctx)
    << "</td><td style=\"width:46%;\"><table class=\"totals\"><tr><td class=\"t-label\">"
    << t("Base Imponible", "Taxable Base", "Base Imposable") << "</td><td class=\"t-val\">" << money(invoice.subtotal())
    << "</td></tr>";
  // Mixed rates get one VAT row per rate, so each amount stands beside its own rate.
  const auto rows = vat_rows(invoice, false);
  // One rate, or an invoice without VAT rows, gets a single line with the invoice's VAT total and
  // no percentage.
  if (rows.size() <= 1) {
    h << "<tr><td class=\"t-label\">" << t("IVA", "VAT", "IVA") << "</td><td class=\"t-val\">"
      << money(invoice.total_vat()) << "</td></tr>";
  } else {
    // With a base of 100 at 21% and one of 50 at 10%, this prints one line for 21% with base 100
    // and VAT 21, and one for 10% with base 50 and VAT 5. The base stands in brackets after the
    // rate, since this layout has no breakdown table to show it.
    for (const auto& [rate, sums] : rows)
      h << "<tr><td class=\"t-label\">" << t("IVA", "VAT", "IVA") << " " << rate_text(rate) << "% ("
        << money(sums.first) << ")</td><td class=\"t-val\">" << money(sums.second) << "</td></tr>";
  }
  // Ends the totals table, adds the grand total and then closes the cell, row and table opened
  // before the VAT rows; a change to the nesting above must be matched here.
  h << irpf_row
    << "</table><table class=\"grand-tbl\"><tr class=\"grand\"><td class=\"g-label\">TOTAL</td><td class=\"g-val\">"
    << money(invoice.total_amount()) << "</td></tr></table></td></tr></table>\n";
  h << "<div class=\"footer\">" << esc(ctx.gdpr) << "</div>\n</body>\n</html>\n";
  return h.str();
}

}  // namespace nubelia
