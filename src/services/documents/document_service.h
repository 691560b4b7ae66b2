#pragma once
// Invoice documents: the HTML of each layout (three A4 layouts and the 80 mm ticket), the
// HTML copy written beside the PDF, and the conversion into the PDF itself.
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/setting_reader.h"
#include "models/invoice.h"
#include "services/documents/pdf_renderer.h"
#include "services/verifactu/qr_service.h"
#include "utils/docx_writer.h"
#include "utils/image_file.h"
#include "utils/outcome.h"

namespace nubelia {

// Accepted names of the A4 layout, in the order the settings page offers them.
inline constexpr std::array<const char*, 3> kInvoiceTemplates = {"default", "modern", "elegant"};

// The settings the invoice documents read at each document, bound by the owner to its
// one settings store; an absent reader counts as an unset setting.
struct DocumentSettings {
  SettingReader mode;           // "verifactu_mode"
  SettingReader template_name;  // "invoice_template"

  static DocumentSettings of(std::shared_ptr<const SecureConfig> settings);
};

// A logo image fitted into a box and encoded as a JPEG data URI.
struct LogoImage {
  std::string data_uri;  // "data:image/jpeg;base64,..."; empty when there is no usable logo
  int width = 0;
  int height = 0;
};

// The logo file at `path` read as utils/image_file.h reads images (a regular image file,
// opened without blocking, size-capped); a refusal other than an empty path is logged as a
// warning, and the document then goes without its logo.
ImageFile read_logo_file(const std::string& path, bool keep_pixels = false);

// Opens the image at `path` (read_logo_file), flattens transparency onto white, shrinks it (never enlarges)
// to fit `box_width` x `box_height` and encodes it as JPEG (quality 95). Any failure (no
// such file, a folder, an unreadable image) gives an empty logo.
LogoImage fit_logo(const std::string& path, int box_width = 180, int box_height = 80);

// Picks the Spanish, English or Catalan text for a document language; English for any
// other language.
struct TextPicker {
  std::string language;
  const std::string& operator()(const std::string& es, const std::string& en, const std::string& ca) const {
    return language == "es" ? es : language == "ca" ? ca : en;
  }
};

// The prepared values that the card layouts print. `vat_groups` keeps each rate in the
// order it is first met; each value is (taxable base, VAT amount) of the invoice's figures.
struct RenderContext {
  std::string qr_html;  // the printed QR block, empty when there is none
  bool show_verifactu_label = false;
  std::string logo_data;
  int logo_width = 0;
  int logo_height = 0;
  std::string invoice_type;
  std::string invoice_type_text;
  std::string recipient_nif;
  std::string recipient_name;
  std::string recipient_address;
  std::string gdpr;
  std::vector<std::pair<double, std::pair<double, double>>> vat_groups;
  std::string payment_label;
  bool show_bank = false;
  std::optional<BankingInfo> bank;
  TextPicker t;
};

// Converts a DOCX file into a PDF file through an installed Microsoft Word. The core has
// none; a platform that drives Word hands one to the document service it builds. Throws
// when the conversion fails.
class WordConverter {
 public:
  virtual ~WordConverter() = default;
  virtual void convert(const std::string& docx_path, const std::string& pdf_path) = 0;
};

// Where LibreOffice's `soffice` can be started: the fixed install paths of the system, then
// the search path. Nothing when no candidate is found.
std::optional<std::string> find_libreoffice();

class DocumentService {
 public:
  // Without a renderer every PDF conversion is refused ("The PDF renderer is not available").
  explicit DocumentService(std::shared_ptr<const QrService> qr = nullptr,
                           std::shared_ptr<PdfRenderer> renderer = nullptr, DocumentSettings settings = {})
      : qr_service(std::move(qr)), renderer_(std::move(renderer)), settings_(std::move(settings)) {}

  // Renders the invoice (the ticket for "F2", else the A4 layout `template_name` or the
  // one the settings name), writes the HTML copy beside the PDF, then converts it into the
  // PDF at `output_path`. Throws on any failure; the HTML copy is written first.
  // `finish` as for nubelia::generate_pdf_from_html.
  void generate_invoice_pdf(const Invoice& invoice, const std::string& output_path, const std::string& language = "es",
                            const std::string& template_name = "", const PdfFinish* finish = nullptr) const;

  // Where the HTML copy of the PDF at `output_path` goes: the final ".pdf" becomes ".html";
  // a path without that extension gets ".html" appended.
  static std::string html_copy_path(const std::string& output_path);

  // The layout named by the settings, "default" when unset, unreadable or unknown.
  std::string resolve_template() const;
  // Whether the "VERI*FACTU" mark goes next to the QR code: read afresh at every call; only
  // the local-compliance mode (or an unset one) hides it.
  bool verifactu_label_enabled() const;

  // HTML to PDF through this service's renderer (temporary file renamed on success).
  void generate_pdf_from_html(const std::string& html, const std::string& output_path,
                              const PdfFinish* finish = nullptr) const;
  // Documents the renderer lays out at the same time (1 without one).
  int renderer_pages() const;
  const std::shared_ptr<PdfRenderer>& renderer() const { return renderer_; }

  // The A4 document: "modern" and "elegant" by their layouts, any other name the default.
  std::string generate_html(const Invoice& invoice, const std::string& language = "es",
                            const std::string& template_name = "default") const;
  RenderContext prepare_context(const Invoice& invoice, const std::string& language) const;
  std::string render_modern_html(const Invoice& invoice, const std::string& language = "es") const;
  std::string render_elegant_html(const Invoice& invoice, const std::string& language = "es") const;
  std::string generate_thermal_html(const Invoice& invoice, const std::string& language = "es") const;

  // The invoice as a Spanish DOCX document at `output_path` (written only at the end; any
  // failure before leaves no file). `language` is accepted; the document is Spanish.
  void generate_docx(const Invoice& invoice, const std::string& output_path, const std::string& language = "es") const;
  // Black single borders (sizes in eighths of a point) on the four sides of a cell.
  static void set_cell_border(const docx::Cell& cell, const std::string& color = "000000", const std::string& sz = "12",
                              const std::string& val = "single");
  // Shades the cell: given the cell, a paragraph of it, its w:tc element or an element
  // directly inside it.
  static void set_cell_background(const docx::Cell& cell, const std::string& color_hex);
  static void set_cell_background(const docx::Paragraph& paragraph, const std::string& color_hex);
  static void set_cell_background(xmlNodePtr cell_element, const std::string& color_hex);

  // Why a DOCX did not become a PDF.
  enum class ConversionError {
    no_converter,  // neither Word nor LibreOffice is installed
    failed,        // the converter ran and failed, or made no PDF
    timed_out,
  };
  // DOCX to PDF through Word when one is registered, else LibreOffice run headless. Never
  // throws for a failed conversion: the refusal carries the message for the user.
  Outcome<void, ConversionError> convert_docx_to_pdf(const std::string& docx_path, const std::string& pdf_path) const;
  // The same with the LibreOffice time-out given (the message still names the usual 30 s).
  Outcome<void, ConversionError> convert_docx_to_pdf(const std::string& docx_path, const std::string& pdf_path,
                                                     std::chrono::milliseconds timeout) const;

  // The QR code as the layouts print it: "QR tributario:" above the image, sized so that
  // the symbol itself (without its light border) is kQrSymbolMillimetres square, as AEAT
  // asks (30 to 40 mm). Empty without a QR service or when drawing it fails.
  std::string qr_html(const Invoice& invoice) const;
  static constexpr double kQrSymbolMillimetres = 35.0;

  std::shared_ptr<const QrService> qr_service;
  // Tried before LibreOffice by convert_docx_to_pdf; none on a platform without Word.
  std::shared_ptr<WordConverter> word_converter;

 private:
  std::shared_ptr<PdfRenderer> renderer_;
  DocumentSettings settings_;
};

}  // namespace nubelia
