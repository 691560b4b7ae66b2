// The default A4 invoice layout: boxed, black on white, grey header bands.
#include <cmath>
#include <map>
#include <sstream>

#include "config/settings.h"
#include "services/documents/document_html.h"
#include "services/documents/document_service.h"
#include "utils/errors.h"
#include "utils/numbers.h"

namespace nubelia {

using namespace document_html;

namespace {

// Builds a complete invoice page as one HTML string, with this style sheet embedded so that the
// page needs no external CSS. generate_html hands two named templates to other renderers and lays
// out the default one itself. It first prepares the parts that depend on the invoice (QR code,
// logo, item rows, recipient, reference block), then writes the page from top to bottom into a
// single stream. Text taken from the invoice goes through esc on its way into the markup, while
// amounts and rates go through number formatters. Class names used in the markup must match the
// selectors here.
constexpr const char* kDefaultStyle = R"CSS(
@page { size: A4; margin: 1cm; }
body { font-family: Helvetica, Arial, sans-serif; font-size: 10pt; line-height: 1.3; color: #000; margin: 0; padding: 0; }
table { width: 100%; border-collapse: collapse; }
.header-table { margin-bottom: 10px; }
.header-table td { vertical-align: top; padding: 0; }
.qr-cell { width: 180px; text-align: center; }
.qr-title { font-size: 11pt; font-weight: bold; margin-bottom: 2px; }
.qr-label { font-weight: bold; font-size: 10pt; margin-top: 3px; }
.logo-cell { text-align: right; vertical-align: top; }
.box { border: 1px solid #000; padding: 8px; margin-bottom: 8px; }
.box-title { font-weight: bold; font-size: 11pt; margin-bottom: 3px; }
.info-row { margin: 2px 0; }
.gray-row { background-color: #d9d9d9; }
.gray-row td { padding: 4px 8px; font-weight: bold; }
.items-table { margin: 8px 0; }
.items-table th, .items-table td { border: 1px solid #000; padding: 4px 6px; text-align: left; }
.items-table th { background-color: #f0f0f0; font-weight: bold; }
.totals-table { margin-top: 8px; }
.totals-table > tbody > tr > td { vertical-align: top; padding: 0 5px; }
.tax-section, .amounts-section { width: 48%; }
.tax-header, .amounts-header { background-color: #d9d9d9; padding: 4px 8px; font-weight: bold; text-align: center; border: 1px solid #000; }
.inner-table { width: 100%; }
.inner-table th, .inner-table td { border: 1px solid #000; padding: 4px 6px; }
.inner-table th { background-color: #f0f0f0; }
.total-row { font-weight: bold; font-size: 11pt; }
.payment-box { border: 1px solid #000; padding: 8px; margin-top: 8px; }
.footer { text-align: center; font-size: 7pt; color: #555; margin-top: 15px; padding-top: 8px; border-top: 1px solid #ccc; }
)CSS";

// The IRPF rate of the legal note: shortest decimal form with at least one decimal.
std::string note_rate(double rate) {
  // A text without a point, exponent or the n of nan and inf is a plain whole number and gets a
  // decimal: 15 becomes 15.0, while 7.5 stays as it is.
  std::string text = shortest_double_text(rate);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again. The placeholder must not be empty, or the loop would never end.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

std::string DocumentService::generate_html(const Invoice& invoice, const std::string& language,
                                           const std::string& template_name) const {
  // Any name other than these two, including an empty or unknown one, gets the default layout
  // rather than an error.
  if (template_name == "modern") return render_modern_html(invoice, language);
  if (template_name == "elegant") return render_elegant_html(invoice, language);

  // Wordings passed to t are always in the order Spanish, English, Catalan; swapping two arguments
  // would show the wrong language without any error.
  const TextPicker t{language};
  const std::string invoice_type_text = invoice_type_caption(invoice, language);
  const auto& texts = translations_for(language);
  // Checked before anything is rendered, so an incomplete table raises a clear error instead of
  // producing an invoice without its number caption. The two other templates return before this
  // check.
  if (!texts.contains("header_number")) throw InvalidValueError("translation table lacks header_number");
  const std::string header_number = texts.at("header_number").get<std::string>();

  const std::string qr = qr_html(invoice);
  // Without a logo path this stays default-constructed, and the header cell further down is left
  // empty when data_uri is empty.
  LogoImage logo;
  if (invoice.logo_path && !invoice.logo_path->empty()) logo = fit_logo(*invoice.logo_path);

  std::ostringstream items_rows;
  // Rows are collected in their own stream and inserted into the items table later. The cell order
  // must match the header cells written there: description, VAT rate, quantity, unit price, line
  // amount without VAT.
  for (const auto& item : invoice.items) {
    items_rows << "<tr><td>" << esc(item.description) << "</td>"
               << "<td style=\"text-align: center;\">" << rate_text(item.vat_rate) << " %</td>"
               << "<td style=\"text-align: right;\">" << format_2f(item.quantity) << "</td>"
               << "<td style=\"text-align: right;\">" << money(item.unit_price) << "</td>"
               << "<td style=\"text-align: right;\">" << money(item.sum_no_vat()) << "</td></tr>";
  }

  const bool simplified = invoice.invoice_type == "F2";
  std::string recipient_nif, recipient_name, recipient_address;
  // For F2 the generic final consumer wording replaces the recipient even when the invoice carries
  // one, and the tax ID stays blank. For other types without a recipient all three fields stay
  // empty, but their labels are still printed.
  if (simplified) {
    recipient_name = text_or(language, "html_final_consumer", "Consumidor Final");
    recipient_address = text_or(language, "html_optional_identification", "(Identificación opcional)");
  } else if (invoice.recipient) {
    recipient_nif = invoice.recipient->nif;
    recipient_name = invoice.recipient->name;
    recipient_address = invoice.recipient->address;
  }

  // The record keeps no date of the replaced or rectified invoice, so no date is printed
  // for it rather than a wrong one.
  std::string special_block;
  // Used by the F3 and R blocks below; for other invoice types it is computed but not printed.
  const std::string reference = reference_of_original(invoice);
  if (invoice.invoice_type == "F3") {
    std::string sentence = text_or(language, "html_substitutes_invoice",
                                   "Esta factura sustituye a la factura simplificada nº {number} de fecha {date}");
    const auto cut = sentence.find("{number}");
    // Keeps the text up to and including the placeholder, which is 8 characters long, and so drops
    // the date clause: "... nº {number} de fecha {date}" becomes "... nº {number}". A translation
    // without the placeholder is left whole. The cut must come before the substitution, since it
    // searches for the placeholder.
    if (cut != std::string::npos) sentence = sentence.substr(0, cut + 8);
    sentence = replace_all(sentence, "{number}", reference);
    // The sentence is escaped after the reference has been put in, so translation and reference
    // are both escaped exactly once.
    special_block = "<!-- Reference Block (F3 Substitutive) --><div class=\"box\"><div class=\"box-title\">" +
                    esc(text_or(language, "html_reference_block_title", "REFERENCIA / SUSTITUCIÓN")) +
                    "</div><div class=\"info-row\">" + esc(sentence) + "</div></div>";
  } else if (!invoice.invoice_type.empty() && invoice.invoice_type[0] == 'R') {
    // Maps each type to a translation key and the Spanish text used as its fallback. Being static,
    // the map is built on the first rectifying invoice and then reused.
    static const std::map<std::string, std::pair<const char*, const char*>> causes = {
        {"R1", {"html_rectification_art_80_1", "Art. 80.1, 80.2, 80.6 LIVA"}},
        {"R2", {"html_rectification_art_80_3", "Art. 80.3 LIVA - Concurso de acreedores"}},
        {"R3", {"html_rectification_art_80_4", "Art. 80.4 LIVA - Créditos incobrables"}},
        {"R4", {"html_rectification_other", "Art. 89 LIVA - Resto de causas"}},
        {"R5", {"html_rectification_simplified", "Rectificación de factura simplificada"}}};
    std::string cause;
    // The branch accepts any type starting with R, but only R1 to R5 have an entry. Another code
    // still gets the block, with the cause left empty.
    if (auto it = causes.find(invoice.invoice_type); it != causes.end())
      cause = text_or(language, it->second.first, it->second.second);
    special_block =
        "<!-- Rectification Block (" + esc(invoice.invoice_type) + ") --><div class=\"box\"><div class=\"box-title\">" +
        esc(text_or(language, "html_rectification_block_title", "INFORMACIÓN DE RECTIFICACIÓN")) +
        "</div><div class=\"info-row\"><strong>" +
        esc(text_or(language, "html_rectified_invoice", "Factura Rectificada:")) + "</strong> " + esc(reference) +
        "</div><div class=\"info-row\"><strong>" + esc(text_or(language, "html_rectification_cause", "Causa:")) +
        "</strong> " + esc(cause) + "</div></div>";
  }

  // Escaped once here and printed twice below, as operation date and as issue date.
  const std::string date = esc(issue_day(invoice));
  const Issuer no_issuer;
  const Issuer& issuer = invoice.issuer ? *invoice.issuer : no_issuer;
  const BankingInfo no_bank;
  const BankingInfo& bank = invoice.banking ? *invoice.banking : no_bank;

  std::ostringstream h;
  h << "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<title>" << esc(invoice_type_text)
    << "</title>\n<style>" << kDefaultStyle << "</style>\n</head>\n<body>\n";
  h << "<!-- Header: QR Code and Logo -->\n<table class=\"header-table\"><tr><td class=\"qr-cell\">";
  // The VERI*FACTU label depends on the QR code as well as on its own setting, so it never appears
  // without a code above it.
  if (!qr.empty()) {
    h << qr;
    if (verifactu_label_enabled()) h << "<div class=\"qr-label\">VERI*FACTU</div>";
  }
  h << "</td><td class=\"logo-cell\">";
  // The data URI puts the image inside the page itself, so no file has to be found when the HTML
  // is rendered.
  if (!logo.data_uri.empty())
    h << "<img src=\"" << logo.data_uri << "\" width=\"" << logo.width << "\" height=\"" << logo.height << "\">";
  h << "</td></tr></table>\n";

  h << "<!-- Issuer Section -->\n<div class=\"box\"><div class=\"box-title\">" << t("EMISOR", "ISSUER", "EMISSOR")
    << "</div><div class=\"info-row\">" << t("NIF:", "Tax ID:", "NIF:") << " " << esc(issuer.nif)
    << "</div><div class=\"info-row\">" << t("Nombre y apellidos:", "Name:", "Nom i cognoms:") << " "
    << esc(issuer.name) << "</div><div class=\"info-row\">" << t("Dirección:", "Address:", "Adreça:") << " "
    << esc(issuer.address) << "</div></div>\n";

  h << "<!-- Invoice Type and Dates -->\n<table><tr class=\"gray-row\"><td style=\"width: 50%;\">"
    << esc(invoice_type_text) << "</td><td style=\"width: 50%;\">"
    << t("Fecha de operación:", "Operation Date:", "Data d'operació:") << " " << date
    << "</td></tr><tr class=\"gray-row\"><td>" << esc(header_number) << " " << esc(invoice.full_invoice_number())
    << "</td><td>" << t("Fecha de emisión:", "Issue Date:", "Data d'emissió:") << " " << date << "</td></tr></table>\n";

  h << "<!-- Recipient Section -->\n<div class=\"box\"><div class=\"box-title\">"
    << t("DESTINATARIO", "RECIPIENT", "DESTINATARI") << "</div><div class=\"info-row\">" << t("NIF:", "Tax ID:", "NIF:")
    << " " << esc(recipient_nif) << "</div><div class=\"info-row\">"
    << t("Nombre y apellidos:", "Name:", "Nom i cognoms:") << " " << esc(recipient_name)
    << "</div><div class=\"info-row\">" << t("Dirección:", "Address:", "Adreça:") << " " << esc(recipient_address)
    << "</div></div>\n";

  // Empty for ordinary invoices, in which case only a line break is written.
  h << special_block << "\n";

  const std::string vat_label = t("IVA", "VAT", "IVA");
  h << "<!-- Items Table -->\n<table class=\"items-table\"><thead><tr><th>"
    << t("Descripción", "Description", "Descripció") << "</th><th style=\"text-align: center;\">" << vat_label
    << "</th><th style=\"text-align: right;\">" << t("Uds.", "Qty", "Ut.") << "</th><th style=\"text-align: right;\">"
    << t("Precio unitario", "Unit Price", "Preu unitari") << "</th><th style=\"text-align: right;\">"
    << t("Importe con descuentos", "Amount with discounts", "Import amb descomptes") << "</th></tr></thead><tbody>"
    << items_rows.str() << "</tbody></table>\n";

  // One tax row per VAT rate: a single row for mixed rates would mislabel the VAT.
  h << "<!-- Taxes and Totals -->\n<table class=\"totals-table\"><tr><td class=\"tax-section\">"
    << "<div class=\"tax-header\">" << t("IMPUESTOS", "TAXES", "IMPOSTOS")
    << "</div><table class=\"inner-table\"><thead><tr><th>" << t("Base Imponible", "Taxable Base", "Base Imposable")
    << "</th><th>" << t("Tipo Impositivo", "Tax Rate", "Tipus Impositiu") << "</th><th>"
    << t("Cuota Repercutida", "Tax Amount", "Quota Repercutida") << "</th></tr></thead><tbody>";
  // Each entry holds a rate with its pair of sums: first is the taxable base, second the tax,
  // matching the column order of the header above.
  for (const auto& [rate, sums] : vat_rows(invoice, true))
    h << "<tr><td>" << money(sums.first) << "</td><td>" << vat_label << " (" << rate_text(rate) << " %)</td><td>"
      << money(sums.second) << "</td></tr>";
  // Closes the nested tax table and its cell before opening the amounts cell. The outer table has
  // no tbody tag, but an HTML parser inserts one, and the child selectors for .totals-table in the
  // style sheet rely on that.
  h << "</tbody></table></td><td class=\"amounts-section\"><div class=\"amounts-header\">"
    << t("IMPORTES", "AMOUNTS", "IMPORTS") << "</div><table class=\"inner-table\"><tbody>"
    << "<tr><td>" << t("Subtotal:", "Subtotal:", "Subtotal:") << "</td><td style=\"text-align: right;\">"
    << money(invoice.subtotal()) << "</td></tr><tr><td>" << t("IVA:", "VAT:", "IVA:")
    << "</td><td style=\"text-align: right;\">" << money(invoice.total_vat()) << "</td></tr>";
  // The same condition guards the legal note near the end, so the withholding row and its note
  // appear together or not at all. The row shows the rate through rounded_rate, the note through
  // note_rate, so the two may be written differently.
  if (invoice.irpf_applies())
    h << "<tr><td>" << t("Retención IRPF:", "IRPF Withholding:", "Retenció IRPF:") << " ("
      << rounded_rate(invoice.irpf_rate) << "%)</td><td style=\"text-align: right; color: #cc0000;\">"
      << withholding_money(invoice.irpf_amount()) << "</td></tr>";
  h << "<tr class=\"total-row\"><td>" << t("TOTAL:", "TOTAL:", "TOTAL:") << "</td><td style=\"text-align: right;\">"
    << money(invoice.total_amount()) << "</td></tr></tbody></table></td></tr></table>\n";

  h << "<!-- Payment Information -->\n<div class=\"payment-box\"><div><strong>"
    << t("Método de pago:", "Payment method:", "Mètode de pagament:") << "</strong> "
    << t("Transferencia bancaria", "Bank transfer", "Transferència bancària") << "</div><div>"
    << t("Banco:", "Bank:", "Banc:") << " " << esc(bank.bank_name.value_or(""))
    << "</div><div>IBAN: " << esc(bank.iban.value_or("")) << "</div><div>SWIFT/BIC: " << esc(bank.swift.value_or(""))
    << "</div></div>\n";

  if (invoice.irpf_applies()) {
    // The placeholder must be spelled identically in all three wordings, because replace_all
    // leaves anything else untouched. With a rate of 15 the English note reads "withholding of
    // 15.0%".
    std::string note = t("Sujeto a retención del IRPF del {rate}% según art. 101 Ley 35/2006",
                         "Subject to IRPF withholding of {rate}% per art. 101 Law 35/2006",
                         "Subjecte a retenció de l'IRPF del {rate}% segons art. 101 Llei 35/2006");
    h << "<div style=\"margin-top: 10px; padding: 5px; font-size: 8pt; color: #666;\">"
      << replace_all(note, "{rate}", note_rate(invoice.irpf_rate)) << "</div>\n";
  }

  // Ends the document by closing the body and html tags opened with the head, so further sections
  // must be written before this line.
  h << "<!-- Footer -->\n<div class=\"footer\">" << esc(gdpr_text(invoice, language)) << "</div>\n</body>\n</html>\n";
  return h.str();
}

}  // namespace nubelia
