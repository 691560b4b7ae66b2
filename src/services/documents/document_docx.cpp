// The invoice as a DOCX document: a column of tables (QR and logo, issuer, heading,
// recipient, regime, lines, taxes and amounts) and the data-protection note, in Spanish.
#include <filesystem>
#include <string>

#include "services/documents/document_html.h"
#include "services/documents/document_service.h"
#include "utils/logging.h"
#include "utils/numbers.h"

namespace nubelia {
namespace {

using document_html::issue_day;
using document_html::rate_text;

// Hex digits without a leading "#", because set_cell_background writes the string unchanged into
// the fill attribute.
constexpr const char* kShade = "D9D9D9";

// "980.50 €"
std::string euros(double amount) { return format_2f(amount) + " \xe2\x82\xac"; }

// A 1 x 1 framed box the width of the text.
docx::Cell framed_box(docx::Document& doc) {
  // The table goes at the end of the document as it stands, so the moment of the call decides
  // where the box appears. Callers fill the box through the returned cell after this table object
  // is gone.
  docx::Table table = doc.add_table(1, 1);
  table.set_fixed_layout();
  // The columns of each outer table here add up to this 7.3, which keeps the edges in line: 1.8 +
  // 5.5 for QR and logo, 3.7 + 3.6 for the heading, 3.5 + 3.8 for the totals. Widening one column
  // means narrowing another by the same amount.
  table.set_column_widths({7.3});
  docx::Cell cell = table.cell(0, 0);
  DocumentService::set_cell_border(cell);
  return cell;
}

}  // namespace

// Reuses the cell's tcPr but appends a new tcBorders, so it is meant for one call per cell.
// WordprocessingML places tcBorders before shd inside tcPr; a cell that needs both takes its
// border before its shading.
void DocumentService::set_cell_border(const docx::Cell& cell, const std::string& color, const std::string& sz,
                                      const std::string& val) {
  xmlNodePtr tc_pr = docx::get_or_add_child(cell.element(), "tcPr", true);
  xmlNodePtr borders = docx::append_w_element(tc_pr, "tcBorders");
  // The edges are written in the order the WordprocessingML schema lists them. With the default
  // size of "12" eighths of a point, each line is 1.5 pt thick.
  for (const char* side : {"top", "left", "bottom", "right"}) {
    xmlNodePtr edge = docx::append_w_element(borders, side);
    docx::set_w_attribute(edge, "val", val);
    docx::set_w_attribute(edge, "sz", sz);
    docx::set_w_attribute(edge, "color", color);
  }
}

// The suffix test accepts the cell tag with or without a prefix, and the size check guards it
// because size() - 2 would wrap round on a shorter tag. Other elements are replaced by their
// direct parent, one level up and no further, so a run inside a paragraph would not reach the
// cell.
void DocumentService::set_cell_background(xmlNodePtr cell_element, const std::string& color_hex) {
  const std::string tag = docx::tag_of(cell_element);
  xmlNodePtr tc = tag.size() >= 2 && tag.compare(tag.size() - 2, 2, "tc") == 0 ? cell_element : cell_element->parent;
  xmlNodePtr tc_pr = docx::get_or_add_child(tc, "tcPr", true);
  docx::set_w_attribute(docx::append_w_element(tc_pr, "shd"), "fill", color_hex);
}

void DocumentService::set_cell_background(const docx::Cell& cell, const std::string& color_hex) {
  set_cell_background(cell.element(), color_hex);
}

// Works through the parent step of the element overload, so the paragraph must stand directly in
// the cell to be shaded.
void DocumentService::set_cell_background(const docx::Paragraph& paragraph, const std::string& color_hex) {
  set_cell_background(paragraph.element(), color_hex);
}

// Blocks are appended in the order they print, so moving a block in the code moves it on the page.
// Exceptions from the QR and logo blocks are logged and dropped; others leave the method before
// anything is saved.
void DocumentService::generate_docx(const Invoice& invoice, const std::string& output_path,
                                    const std::string& /*language*/) const {
  docx::Document doc;
  doc.set_margins(0.4, 0.4, 0.5, 0.5);
  // A missing issuer or recipient becomes a default object, so the boxes keep their labels and the
  // code below needs no further checks.
  const Issuer issuer = invoice.issuer.value_or(Issuer{});
  const Recipient recipient = invoice.recipient.value_or(Recipient{});

  // QR code and logo.
  docx::Table top_table = doc.add_table(1, 2);
  top_table.set_fixed_layout();
  top_table.set_column_widths({1.8, 5.5});
  docx::Cell qr_cell = top_table.cell(0, 0);
  docx::Cell logo_cell = top_table.cell(0, 1);
  if (qr_service) {
    // Optional: a QR code that cannot be drawn leaves the cell empty, and no mark
    // appears without its code.
    try {
      // Drawing and encoding both come before the first change to the cell, which is what keeps it
      // empty when either of them throws.
      const QrImage image = qr_service->generate_qr_image(invoice);
      const auto png = QrService::encode_png(image);
      // A new cell already holds one paragraph. Using it for the first text, here and in the boxes
      // below, avoids a blank line at the top.
      docx::Paragraph title = qr_cell.paragraphs().front();
      title.set_alignment("center");
      title.add_run("QR tributario:").bold().size_pt(9);
      docx::Paragraph p = qr_cell.add_paragraph();
      // This is the side of the whole image, light border included, converted from millimetres to
      // inches. kModulePixels has to be the scale the image was drawn at, or the modules are
      // miscounted and the symbol prints at the wrong size.
      const double inches =
          document_html::qr_image_side_mm(image, QrService::kModulePixels, kQrSymbolMillimetres) / 25.4;
      p.add_picture(std::string(png.begin(), png.end()), inches);
      p.set_alignment("center");
      if (verifactu_label_enabled()) {
        docx::Paragraph label = qr_cell.add_paragraph();
        label.set_alignment("center");
        label.add_run("VERI*FACTU").bold().size_pt(12);
      }
    } catch (const std::exception&) {
      log_swallowed(*get_logger("services.document_service"), "Adding the QR code to the document");
    }
  }
  if (invoice.logo_path && !invoice.logo_path->empty()) {
    // The pixels are not asked for: the file's own bytes are embedded, unlike fit_logo, which
    // re-encodes the logo as JPEG for the HTML layouts.
    if (const ImageFile logo = read_logo_file(*invoice.logo_path); logo.ok()) {
      try {
        docx::Paragraph p = logo_cell.paragraphs().front();
        p.add_picture(logo.bytes, 2.0);
        p.set_alignment("right");
      } catch (const std::exception&) {
        log_swallowed(*get_logger("services.document_service"), "Adding the logo to the document");
      }
    }
  }
  // Word joins tables that follow each other directly, so the empty paragraphs between blocks
  // separate them as well as adding space.
  doc.add_paragraph();

  // Issuer.
  docx::Cell emisor = framed_box(doc);
  emisor.paragraphs().front().add_run("EMISOR").bold().size_pt(11);
  emisor.add_paragraph("NIF: " + issuer.nif);
  emisor.add_paragraph("Nombre y apellidos: " + issuer.name);
  emisor.add_paragraph("Dirección: " + issuer.address);
  doc.add_paragraph();

  // Heading: type, number and dates on grey.
  docx::Table header_table = doc.add_table(2, 2);
  header_table.set_fixed_layout();
  header_table.set_column_widths({3.7, 3.6});
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) set_cell_background(header_table.cell(r, c), kShade);
  // The operation date and the issue date below both print this one value.
  const std::string day = issue_day(invoice);
  header_table.cell(0, 0).set_text(document_html::invoice_type_caption(invoice, "es"));
  header_table.cell(0, 1).set_text("Fecha de operación: " + day);
  header_table.cell(1, 0).set_text("Nº Serie - Factura: " + invoice.full_invoice_number());
  header_table.cell(1, 1).set_text("Fecha de emisión: " + day);
  doc.add_paragraph();

  // Recipient.
  doc.add_paragraph().add_run("DESTINATARIO").bold().size_pt(11);
  docx::Cell dest = framed_box(doc);
  dest.paragraphs().front().set_text("NIF: " + recipient.nif);
  dest.add_paragraph("Nombre y apellidos: " + recipient.name);
  dest.add_paragraph("Dirección: " + recipient.address);
  doc.add_paragraph();

  framed_box(doc).set_text("Régimen de aplicación: Operación de régimen general.");
  doc.add_paragraph();

  // Lines.
  docx::Table items_table = doc.add_table(1, 5);
  items_table.set_style("Table Grid");
  items_table.set_fixed_layout();
  items_table.set_column_widths({3.0, 1.0, 1.0, 1.15, 1.15});
  // The order must match cells[0] to cells[4] in the loop over the items.
  const char* headings[] = {"Descripción", "Tipo", "Uds.", "Precio\nunitario", "Importe con\ndescuentos"};
  for (int c = 0; c < 5; ++c) {
    set_cell_background(items_table.cell(0, c), kShade);
    items_table.cell(0, c).set_text(headings[c]);
  }
  // An invoice without items leaves the table with its heading row alone.
  for (const auto& item : invoice.items) {
    auto cells = items_table.add_row();
    cells[0].set_text(item.description);
    // Rates print as they are (10.5 stays 10.5 %), as on the other invoice documents.
    cells[1].set_text(rate_text(item.vat_rate) + " %");
    cells[2].set_text(format_2f(item.quantity));
    cells[3].set_text(euros(item.unit_price));
    cells[4].set_text(euros(item.sum_no_vat()));
  }
  doc.add_paragraph();

  // Taxes and amounts.
  docx::Table totals_table = doc.add_table(1, 2);
  totals_table.set_fixed_layout();
  totals_table.set_column_widths({3.5, 3.8});
  docx::Cell taxes = totals_table.cell(0, 0);
  docx::Paragraph taxes_title = taxes.paragraphs().front();
  taxes_title.add_run("IMPUESTOS").bold();
  taxes_title.set_alignment("center");
  // The paragraph's parent is the cell element itself, so the shading covers the whole totals
  // cell, including the nested tax table's surroundings.
  set_cell_background(taxes_title.element()->parent, kShade);
  // One row per VAT rate, each with its own base and quota, so a mixed-rate invoice never
  // shows one rate beside the VAT of all its lines.
  const auto groups = document_html::vat_rows(invoice, true);
  docx::Table tax_table = taxes.add_table(1, 3);
  tax_table.set_style("Table Grid");
  tax_table.cell(0, 0).set_text("Base Imponible");
  tax_table.cell(0, 1).set_text("Tipo Impositivo");
  tax_table.cell(0, 2).set_text("Cuota Repercutida");
  // Here "amounts" is the pair of base and VAT for one rate; the cell of the same name is declared
  // only after this loop.
  for (const auto& [rate, amounts] : groups) {
    auto cells = tax_table.add_row();
    cells[0].set_text(euros(amounts.first));
    cells[1].set_text("IVA (" + rate_text(rate) + " %)");
    cells[2].set_text(euros(amounts.second));
  }

  docx::Cell amounts = totals_table.cell(0, 1);
  docx::Paragraph amounts_title = amounts.paragraphs().front();
  amounts_title.add_run("IMPORTES").bold();
  amounts_title.set_alignment("center");
  set_cell_background(amounts_title.element()->parent, kShade);
  // The amounts are pushed right with spaces counted per label, not with a tab or a column: 14
  // characters plus 30 blanks for the first line, 17 plus 26 for the second. A reworded label
  // needs its own count adjusted.
  const struct {
    const char* label;
    size_t blanks;
    double amount;
  } amount_lines[] = {{"Base Imponible", 30, invoice.subtotal()},
                      {"Cuota repercutida", 26, invoice.total_vat()},
                      {"Total factura", 32, invoice.total_amount()},
                      {"Total a pagar", 30, invoice.total_amount()}};
  for (const auto& line : amount_lines)
    amounts.add_paragraph(std::string(line.label) + std::string(line.blanks, ' ') + euros(line.amount));
  doc.add_paragraph();

  // Data protection.
  doc.add_paragraph()
      .add_run(
          "De conformidad con lo dispuesto en el Reglamento (UE) 2016/679 (RGPD) y la Ley Orgánica 3/2018 "
          "(LOPDGDD), le informamos de que los datos personales incluidos en esta factura serán tratados por el "
          "responsable del tratamiento, " +
          issuer.name + ", con NIF " + issuer.nif +
          ", con la finalidad de gestionar la relación comercial y las obligaciones fiscales derivadas. Los datos "
          "se conservarán durante los plazos legalmente establecidos y no se cederán a terceros salvo obligación "
          "legal. Puede ejercer sus derechos de acceso, rectificación, supresión, limitación del tratamiento, "
          "portabilidad y oposición dirigiéndose por escrito a " +
          issuer.address + " del contacto delegado de protección de datos.")
      .size_pt(7);

  doc.save(output_path);
}

}  // namespace nubelia
