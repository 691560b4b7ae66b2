/*
 * Prepares what the invoice documents print and runs the conversion to PDF. The document_html
 * functions turn invoice data into text pieces, and prepare_context gathers them with the QR
 * block, the logo and the payment details into one RenderContext. generate_invoice_pdf picks the
 * ticket or an A4 layout, then writes the HTML copy and converts the same HTML at the same time.
 * Settings are read through stored readers at the time of use, so a changed setting applies to the
 * next document. A QR code or logo that fails is left out, while an unsupported language or a
 * failed write or conversion throws.
 */
#include "services/documents/document_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>

#include "config/settings.h"
#include "config/tax_rates.h"
#include "services/documents/document_html.h"
#include "services/documents/pdf_renderer.h"
#include "utils/atomic_file.h"
#include "utils/errors.h"
#include "utils/formatters.h"
#include "utils/logging.h"
#include "utils/numbers.h"

namespace nubelia {

namespace document_html {

// Each source character is looked at once, so the ampersand of an inserted reference is not
// escaped again. Apostrophes pass through unchanged, so inside a tag the result belongs in a
// double-quoted attribute.
std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string money(double amount) { return format_currency(amount); }

// Negative zero compares equal to 0 and is replaced by plain 0.0, so a zero rate cannot print with
// a minus sign.
std::string rate_text(double rate) { return shortest_double_text(rate == 0 ? 0.0 : rate); }

std::string withholding_money(double irpf_amount) { return money(-irpf_amount); }

std::string rounded_rate(double rate) {
  char buf[32];
  // The buffer holds 31 characters and the terminator, far more than a percentage needs; snprintf
  // would cut a longer number instead of overrunning.
  std::snprintf(buf, sizeof buf, "%.0f", rate);  // round half to even, like "%.0f" always does
  return buf;
}

std::string issue_day(const Invoice& invoice, const char* pattern) {
  return format_date(std::optional<LocalDateTime>(invoice.issue_date.local), pattern);
}

// EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte, and returns the
// length without it, hence the resize. For 5 bytes the buffer is 4 * 2 + 1 = 9 and the result 8
// characters. The size must fit in an int.
std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An unknown language is an error, but an unknown invoice type is not: it gets the general
// caption, "Factura" in Spanish and "Invoice" in the other languages of the table.
std::string invoice_type_caption(const Invoice& invoice, const std::string& language) {
  const auto& table = invoice_types_pdf();
  if (!table.contains(language)) throw InvalidValueError("unsupported document language: " + language);
  const auto& captions = table.at(language);
  if (captions.contains(invoice.invoice_type)) return captions.at(invoice.invoice_type).get<std::string>();
  return language == "es" ? "Factura" : "Invoice";
}

namespace {

// The long text is cut where the issuer's data goes: name after part1, NIF after part2, address
// after part3. Each part carries the spaces and punctuation around its gap, so a translation has
// to keep them.
struct GdprTexts {
  const char* short_text;
  const char* part1;
  const char* part2;
  const char* part3;
  const char* part4;
};

// The texts are static, so the returned reference stays valid after the call. A language other
// than Catalan or English gets Spanish, whereas TextPicker falls back to English.
const GdprTexts& gdpr_for(const std::string& language) {
  static const GdprTexts es{
      "Sus datos serán tratados confidencialmente y utilizados únicamente para la gestión de esta factura, de "
      "conformidad con el RGPD.",
      "De conformidad con lo dispuesto en el Reglamento (UE) 2016/679 (RGPD) y la Ley Orgánica 3/2018 "
      "(LOPDGDD), le informamos de que los datos personales incluidos en esta factura serán tratados por el "
      "responsable del tratamiento, ",
      ", con NIF ",
      ", con la finalidad de gestionar la relación comercial y las obligaciones fiscales derivadas. Los datos se "
      "conservarán durante los plazos legalmente establecidos y no se cederán a terceros salvo obligación legal. "
      "Puede ejercer sus derechos de acceso, rectificación, supresión, limitación del tratamiento, portabilidad y "
      "oposición dirigiéndose por escrito a ",
      " del contacto delegado de protección de datos."};
  static const GdprTexts en{
      "Your data will be treated confidentially and used only for the management of this invoice, in accordance "
      "with GDPR.",
      "In accordance with Regulation (EU) 2016/679 (GDPR) and Organic Law 3/2018 (LOPDGDD), we inform you that "
      "the personal data included in this invoice will be processed by the data controller, ",
      ", with Tax ID ",
      ", for the purpose of managing the commercial relationship and derived tax obligations. Data will be "
      "retained for legally established periods and will not be shared with third parties except where legally "
      "required. You may exercise your rights of access, rectification, erasure, restriction, portability and "
      "objection by writing to ",
      " or the data protection officer contact."};
  static const GdprTexts ca{
      "Les seves dades seran tractades confidencialment i utilitzades únicament per a la gestió d'aquesta "
      "factura, de conformitat amb el RGPD.",
      "De conformitat amb el que disposa el Reglament (UE) 2016/679 (RGPD) i la Llei Orgànica 3/2018 (LOPDGDD), "
      "l'informem que les dades personals incloses en aquesta factura seran tractades pel responsable del "
      "tractament, ",
      ", amb NIF ",
      ", amb la finalitat de gestionar la relació comercial i les obligacions fiscals derivades. Les dades es "
      "conservaran durant els terminis legalment establerts i no es cediran a tercers excepte obligació legal. "
      "Pot exercir els seus drets d'accés, rectificació, supressió, limitació del tractament, portabilitat i "
      "oposició adreçant-se per escrit a ",
      " del contacte delegat de protecció de dades."};
  return language == "ca" ? ca : language == "en" ? en : es;
}

}  // namespace

// The short text returns before the issuer is looked at. In the long one a missing issuer leaves
// the gaps blank. The DOCX document carries its own copy of the Spanish long text, so a change of
// wording has to be made in both places.
std::string gdpr_text(const Invoice& invoice, const std::string& language) {
  const auto& g = gdpr_for(language);
  if (invoice.invoice_type == "F2") return g.short_text;
  const Issuer empty;
  const Issuer& issuer = invoice.issuer ? *invoice.issuer : empty;
  return std::string(g.part1) + issuer.name + g.part2 + issuer.nif + g.part3 + issuer.address + g.part4;
}

std::string text_or(const std::string& language, const char* key, const char* fallback) {
  return translate(language, key, fallback);
}

// The amounts come from the invoice's own figures and are turned into doubles only after the
// grouping by rate, so nothing is added up in floating point here.
std::vector<std::pair<double, std::pair<double, double>>> vat_by_rate(const Invoice& invoice) {
  std::vector<std::pair<double, std::pair<double, double>>> out;
  for (const TaxFigures& g : taxes_by_rate(invoice.figures().taxes))
    out.push_back({g.rate, {g.base.to_double(), g.vat.to_double()}});
  return out;
}

std::vector<std::pair<double, std::pair<double, double>>> vat_rows(const Invoice& invoice, bool zero_row_when_empty) {
  auto rows = vat_by_rate(invoice);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Lets a table of taxes show one row at the default rate even when there is nothing to tax;
  // callers that pass false get an empty list.
  if (rows.empty() && zero_row_when_empty) rows.push_back({kDefaultVatRate, {0.0, 0.0}});
  return rows;
}

// Scales the symbol's size up by the share of the border. If a 410-pixel image had 10 pixels per
// module and 4 border modules on each side, it would be 41 modules wide with a symbol of 33, and
// 35 mm would give 35 * 41 / 33 = 43.48 mm.
double qr_image_side_mm(const QrImage& image, int module_pixels, double symbol_mm) {
  const int image_modules = image.side / module_pixels;
  const int symbol_modules = image_modules - 2 * QrService::kBorderModules;
  // Also keeps the division below from dividing by zero when the image is no wider than its two
  // borders.
  if (symbol_modules <= 0) throw InvalidValueError("The QR image holds no symbol");
  return symbol_mm * image_modules / symbol_modules;
}

std::string reference_of_original(const Invoice& invoice) {
  if (invoice.original_invoice_series.empty()) return invoice.original_invoice_number;
  return invoice.original_invoice_series + "-" + invoice.original_invoice_number;
}

}  // namespace document_html

using namespace document_html;

DocumentSettings DocumentSettings::of(std::shared_ptr<const SecureConfig> settings) {
  return {setting_reader(settings, "verifactu_mode", "local_compliance"),
          setting_reader(settings, "invoice_template", "default")};
}

// An absent reader counts as local compliance and hides the mark, but a reader that throws, or a
// value that is not a string, shows it.
bool DocumentService::verifactu_label_enabled() const {
  try {
    const Json mode = settings_.mode ? settings_.mode() : Json("local_compliance");
    return !(mode.is_string() && mode.get_ref<const std::string&>() == "local_compliance");
  } catch (const std::exception&) {
    return true;
  }
}

std::string DocumentService::resolve_template() const {
  std::string name = "default";
  try {
    const Json value = settings_.template_name ? settings_.template_name() : Json();
    if (value.is_string()) name = value.get<std::string>();
  } catch (const std::exception&) {
    return "default";
  }
  // Only a name from kInvoiceTemplates gets through, compared exactly, so "Modern" with a capital
  // gives "default".
  for (const char* known : kInvoiceTemplates)
    if (name == known) return name;
  return "default";
}

std::string DocumentService::html_copy_path(const std::string& output_path) {
  static const std::string ext = ".pdf";
  // The extension is matched in lower case only: "a.pdf" gives "a.html", "a.PDF" gives
  // "a.PDF.html". A file named just ".pdf" in a folder counts as having no extension, so
  // "out/.pdf" gives "out/.pdf.html".
  if (output_path.size() > ext.size() && output_path.compare(output_path.size() - ext.size(), ext.size(), ext) == 0 &&
      output_path[output_path.size() - ext.size() - 1] != '/')
    return output_path.substr(0, output_path.size() - ext.size()) + ".html";
  return output_path + ".html";
}

int DocumentService::renderer_pages() const { return renderer_ ? renderer_->pages() : 1; }

void DocumentService::generate_pdf_from_html(const std::string& html, const std::string& output_path,
                                             const PdfFinish* finish) const {
  // The qualifier is needed: inside the class the bare name finds this member and hides the free
  // function.
  nubelia::generate_pdf_from_html(renderer_, html, output_path, finish);
}

void DocumentService::generate_invoice_pdf(const Invoice& invoice, const std::string& output_path,
                                           const std::string& language, const std::string& template_name,
                                           const PdfFinish* finish) const {
  std::string html;
  if (invoice.invoice_type == "F2") {
    html = generate_thermal_html(invoice, language);
  } else {
    // The ticket has a single layout and ignores template_name; for the others, a name given by
    // the caller wins over the settings.
    html = generate_html(invoice, language, template_name.empty() ? resolve_template() : template_name);
  }
  // The copy is written (and synced) while the page prints. It is kept whatever the
  // conversion does, so a failed conversion still leaves the user a readable document; a
  // copy that cannot be written fails the call as before, and takes the new PDF with it.
  const std::string copy_path = html_copy_path(output_path);
  // The task holds references to html and copy_path, so both must outlive it; they are declared
  // before the future, and each path below waits for it. The async policy is explicit because the
  // default one may put the write off until get().
  auto copy = std::async(std::launch::async, [&html, &copy_path] { write_file_atomically(copy_path, html, 0644); });
  try {
    generate_pdf_from_html(html, output_path, finish);
  } catch (...) {
    // The copy's own failure is only logged here, so that the rethrow below reports the conversion
    // error and not this one.
    try {
      copy.get();
    } catch (const std::exception& e) {
      get_logger("services.document_service")->warn("The HTML copy was not written either: {}", e.what());
    }
    throw;
  }
  try {
    copy.get();
  } catch (...) {
    // The error_code form of remove does not throw on a file system error, so the caller still
    // receives the reason the copy failed.
    std::error_code ignored;
    std::filesystem::remove(output_path, ignored);
    throw;
  }
}

std::string DocumentService::qr_html(const Invoice& invoice) const {
  if (!qr_service) return {};
  try {
    // Drawn at kDocumentModulePixels, and the same constant goes to qr_image_side_mm below; the
    // two must stay equal for the printed size to be right.
    const QrImage image = QrService::render_qr(qr_service->generate_qr_url(invoice), QrService::kDocumentModulePixels);
    const auto png = QrService::encode_png(image);
    const std::string side =
        format_2f(qr_image_side_mm(image, QrService::kDocumentModulePixels, kQrSymbolMillimetres)) + "mm";
    // Title and image are joined in one expression, so a failure gives an empty string and never a
    // title alone. The image is embedded as data, which lets the HTML copy show it without a
    // second file.
    return "<div class=\"qr-title\">QR tributario:</div><img class=\"qr-code\" src=\"data:image/png;base64," +
           base64(png.data(), png.size()) + "\" style=\"width:" + side + ";height:" + side + ";\">";
  } catch (const std::exception&) {
    return {};
  }
}

RenderContext DocumentService::prepare_context(const Invoice& invoice, const std::string& language) const {
  RenderContext ctx;
  ctx.t = TextPicker{language};
  ctx.qr_html = qr_html(invoice);
  if (invoice.logo_path && !invoice.logo_path->empty()) {
    // When the logo cannot be used, the result has an empty data_uri and zero sizes, which is the
    // same as having no logo.
    auto logo = fit_logo(*invoice.logo_path);
    ctx.logo_data = logo.data_uri;
    ctx.logo_width = logo.width;
    ctx.logo_height = logo.height;
  }
  ctx.invoice_type = invoice.invoice_type;
  ctx.invoice_type_text = invoice_type_caption(invoice, language);
  // A ticket prints the general consumer texts even if the invoice has a recipient, and its NIF
  // stays empty. Other types without a recipient leave all three fields empty.
  if (invoice.invoice_type == "F2") {
    ctx.recipient_name = text_or(language, "html_final_consumer", "Consumidor Final");
    ctx.recipient_address = text_or(language, "html_optional_identification", "(Identificación opcional)");
  } else if (invoice.recipient) {
    ctx.recipient_nif = invoice.recipient->nif;
    ctx.recipient_name = invoice.recipient->name;
    ctx.recipient_address = invoice.recipient->address;
  }
  ctx.gdpr = gdpr_text(invoice, language);
  // Unlike vat_rows, this keeps the order of first appearance and adds no zero row.
  ctx.vat_groups = document_html::vat_by_rate(invoice);
  static const std::map<std::string, std::pair<const char*, const char*>> payments = {
      {"01", {"payment_bank_transfer", "Transferencia Bancaria"}},
      {"02", {"payment_cash", "Efectivo"}},
      {"03", {"payment_card", "Tarjeta de Crédito"}},
      {"04", {"payment_direct_debit", "Domiciliado"}},
      {"05", {"payment_online", "Plataforma Online"}}};
  auto pay = payments.find(invoice.payment_type);
  // An unknown code takes the label of "01", so that entry must stay in the map: the iterator is
  // dereferenced without another check.
  if (pay == payments.end()) pay = payments.find("01");
  ctx.payment_label = text_or(language, pay->second.first, pay->second.second);
  ctx.bank = invoice.banking;
  // Bank details are shown for transfers and direct debits that have at least an IBAN or a bank
  // name. The details are copied into the context in any case, so a layout has to go by show_bank.
  if ((invoice.payment_type == "01" || invoice.payment_type == "04") && invoice.banking) {
    const auto& b = *invoice.banking;
    ctx.show_bank = (b.iban && !b.iban->empty()) || (b.bank_name && !b.bank_name->empty());
  }
  ctx.show_verifactu_label = verifactu_label_enabled();
  return ctx;
}

}  // namespace nubelia
