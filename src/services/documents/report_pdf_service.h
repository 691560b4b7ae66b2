#pragma once
// The tax-report documents as PDF files: the quarterly billing report and the annual
// registers of issued and received invoices. Each is built as one Spanish HTML document
// from the dictionaries the reports service computes and converted by the PDF renderer.
#include <memory>
#include <string>
#include <utility>

#include "models/value_readers.h"
#include "services/documents/pdf_renderer.h"
#include "services/documents/report_figures.h"

namespace nubelia {

class ReportPdfService {
 public:
  // Without a renderer the HTML is still built; each PDF is refused.
  explicit ReportPdfService(std::shared_ptr<PdfRenderer> renderer = nullptr) : renderer_(std::move(renderer)) {}

  // Each writes its document at `output_path` (its folder must exist) and returns that
  // path. Missing keys or values of the wrong kind throw before any file is opened.
  std::string generate_register_pdf(const Json& register_data, const std::string& output_path,
                                    const std::string& logo_path = {}) const;
  std::string build_register_html(const Json& data, const std::string& logo_path) const;

  std::string generate_received_register_pdf(const Json& register_data, const std::string& output_path,
                                             const std::string& logo_path = {}) const;
  std::string build_received_register_html(const Json& data, const std::string& logo_path) const;

  std::string generate_quarterly_pdf(const Json& report_data, const std::string& output_path,
                                     const std::string& logo_path = {}) const;
  std::string build_quarterly_html(const Json& data, const std::string& logo_path) const;

  // Sections of the quarterly report.
  static std::string build_invoices_table(const Json& invoices);
  static std::string build_vat_table(const Json& vat_breakdown);
  static std::string build_irpf_section(const Json& irpf);
  static std::string build_clients_table(const Json& clients);
  static std::string build_ytd_section(const Json& ytd, const Json& period);

  // The logo fitted into 160 x 60 pixels as a `div class="logo"` with an inline JPEG;
  // the empty text when there is no usable image.
  static std::string embed_logo(const std::string& logo_path);

  // The documents compute an invoice's amounts with exactly the rules of the report data.
  static double calc_subtotal(const Json& inv) { return ReportAmounts::stored_amounts(inv).subtotal; }
  static double calc_vat(const Json& inv) { return ReportAmounts::stored_amounts(inv).vat; }
  static double calc_irpf(const Json& inv) { return ReportAmounts::stored_amounts(inv).irpf; }

  void render_pdf(const std::string& html, const std::string& output_path) const;

 private:
  std::shared_ptr<PdfRenderer> renderer_;
};

}  // namespace nubelia
