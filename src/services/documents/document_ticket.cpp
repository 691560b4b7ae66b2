// The 80 mm ticket of simplified invoices.
#include <cstdio>
#include <sstream>

#include "services/documents/document_html.h"
#include "services/documents/document_service.h"
#include "utils/numbers.h"
#include "utils/text.h"

namespace nubelia {

using namespace document_html;

namespace {

// The printable width is 80 mm less two margins of 3 mm, so 74 mm, and the 72 mm body stays inside
// it. The item cells share the table as 60, 15 and 25 percent, 100 in sum, so widening one means
// narrowing another.
constexpr const char* kTicketStyle = R"CSS(
@page { size: 80mm 297mm; margin: 3mm; }
body { font-family: 'Courier New', Courier, monospace; font-size: 9pt; line-height: 1.2; color: #000; margin: 0; padding: 0; width: 72mm; }
.bold { font-weight: bold; }
.large { font-size: 12pt; }
.small { font-size: 7pt; }
.separator { border-top: 1px dashed #000; margin: 4px 0; }
.double-separator { border-top: 2px solid #000; margin: 6px 0; }
.header { text-align: center; margin-bottom: 8px; }
.issuer { text-align: center; font-size: 8pt; margin-bottom: 8px; }
.ticket-info { margin-bottom: 8px; }
.ticket-info table { width: 100%; }
.ticket-info td { padding: 1px 0; }
.items-table { width: 100%; margin: 8px 0; }
.items-table td { padding: 2px 0; vertical-align: top; }
.item-desc { width: 60%; }
.item-qty { width: 15%; text-align: center; }
.item-price { width: 25%; text-align: right; }
.totals { margin: 8px 0; }
.totals table { width: 100%; }
.totals td { padding: 2px 0; }
.totals .label { text-align: left; }
.totals .value { text-align: right; }
.total-line { font-size: 14pt; font-weight: bold; }
.qr-section { text-align: center; margin: 10px 0; }
.qr-title { font-size: 14pt; font-weight: bold; margin-bottom: 2px; }
.qr-label { font-size: 7pt; font-weight: bold; }
.footer { text-align: center; font-size: 7pt; margin-top: 10px; }
)CSS";

}  // namespace

const char* const kTaxAgencyHost = "sede.agenciatributaria.gob.es";

// Returns the ticket as one HTML string and writes no file. The item rows are collected in a
// stream of their own and placed in the table later. Texts taken from the invoice pass through
// esc, while the QR block goes in as the markup it already is.
std::string DocumentService::generate_thermal_html(const Invoice& invoice, const std::string& language) const {
  const TextPicker t{language};
  const std::string qr = qr_html(invoice);
  const std::string title = t("TICKET SIMPLIFICADO", "SIMPLIFIED TICKET", "TIQUET SIMPLIFICAT");

  std::ostringstream rows;
  for (const auto& item : invoice.items) {
    // Cut first and escaped afterwards: in the other order the cut could fall inside an HTML
    // entity and print half of it.
    std::string desc = utf8_prefix(item.description, 30);
    // The byte sizes differ only if something was cut off. A description of 30 characters stays
    // whole; one of 34 prints its first 30 and three dots, 33 in sum.
    if (desc.size() < item.description.size()) desc += "...";
    rows << "<tr><td class=\"item-desc\">" << esc(desc) << "</td><td class=\"item-qty\">"
         << quantity_text(item.quantity) << "</td><td class=\"item-price\">" << format_2f(item.sum_no_vat())
         << "</td></tr>";
  }

  const Issuer no_issuer;
  // An invoice without an issuer prints the fields of a default Issuer. That object is a named
  // local because the reference is used until the header is written.
  const Issuer& issuer = invoice.issuer ? *invoice.issuer : no_issuer;
  const std::string vat_label = t("IVA:", "VAT:", "IVA:");

  std::ostringstream h;
  h << "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<title>" << title << "</title>\n<style>"
    << kTicketStyle << "</style>\n</head>\n<body>\n";
  h << "<div class=\"header\"><div class=\"bold large\">" << title << "</div></div>\n";
  h << "<div class=\"issuer\"><div class=\"bold\">" << esc(issuer.name) << "</div><div>NIF: " << esc(issuer.nif)
    << "</div><div>" << esc(issuer.address) << "</div></div>\n<div class=\"separator\"></div>\n";
  h << "<div class=\"ticket-info\"><table><tr><td>" << t("Nº:", "No:", "Núm.:") << " "
    << esc(invoice.full_invoice_number()) << "</td></tr><tr><td>" << t("Fecha:", "Date:", "Data:") << " "
    << esc(issue_day(invoice, "%d/%m/%Y %H:%M")) << "</td></tr></table></div>\n<div class=\"separator\"></div>\n";
  h << "<table class=\"items-table\"><tr class=\"bold\"><td class=\"item-desc\">Concepto</td><td class=\"item-qty\">"
    << t("Ud", "Qty", "Ut") << "</td><td class=\"item-price\">Importe</td></tr>" << rows.str()
    << "</table>\n<div class=\"separator\"></div>\n";
  // One VAT line per rate, each beside its own amount.
  h << "<div class=\"totals\"><table><tr><td class=\"label\">" << t("Subtotal:", "Subtotal:", "Subtotal:")
    << "</td><td class=\"value\">" << format_2f(invoice.subtotal()) << " €</td></tr>";
  // An invoice with lines at 21% and 10% gets two rows here. The second of the two sums is the
  // amount printed beside the rate.
  for (const auto& [rate, sums] : vat_rows(invoice, true))
    h << "<tr><td class=\"label\">" << vat_label << " (" << rate_text(rate) << "%)</td><td class=\"value\">"
      << format_2f(sums.second) << " €</td></tr>";
  h << "</table></div>\n<div class=\"double-separator\"></div>\n";
  // The total is asked of the invoice and not added up from the rows above, whose amounts are
  // already rounded to two decimals.
  h << "<div class=\"totals\"><table><tr class=\"total-line\"><td class=\"label\">" << t("TOTAL:", "TOTAL:", "TOTAL:")
    << "</td><td class=\"value\">" << format_2f(invoice.total_amount()) << " €</td></tr></table></div>\n"
    << "<div class=\"double-separator\"></div>\n";
  // Without a QR code the section is left out whole, so the label and the agency's host never
  // stand on a ticket that has nothing to scan.
  if (!qr.empty()) {
    h << "<div class=\"qr-section\">" << qr;
    // Only a VERI*FACTU invoice may say it can be checked at the tax agency.
    if (verifactu_label_enabled())
      h << "<div class=\"qr-label\">VERI*FACTU</div><div class=\"small\">Factura verificable en " << kTaxAgencyHost
        << "</div>";
    h << "</div>\n";
  }
  h << "<div class=\"footer\"><div class=\"bold\">"
    << t("¡Gracias por su compra!", "Thank you for your purchase!", "Gràcies per la seva compra!")
    << "</div></div>\n</body>\n</html>\n";
  return h.str();
}

}  // namespace nubelia
