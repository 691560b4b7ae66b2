#pragma once
// The tax-report documents as PDF files: the quarterly billing report and the annual
// registers of issued and received invoices. Each is built as one Spanish HTML document
// from the dictionaries the reports service computes and converted by the PDF renderer.
#include <string>

#include "models/value_readers.h"
#include "services/documents/reports_service.h"

namespace nubelia {

class ReportPDFService {
 public:
  // Each writes its document at `output_path` (its folder must exist) and returns that
  // path. Missing keys or values of the wrong kind throw before any file is opened.
  std::string generate_register_pdf(const Dict& register_data, const std::string& output_path,
                                    const std::string& logo_path = {}) const;
  std::string _build_register_html(const Dict& data, const std::string& logo_path) const;

  std::string generate_received_register_pdf(const Dict& register_data, const std::string& output_path,
                                             const std::string& logo_path = {}) const;
  std::string _build_received_register_html(const Dict& data, const std::string& logo_path) const;

  std::string generate_quarterly_pdf(const Dict& report_data, const std::string& output_path,
                                     const std::string& logo_path = {}) const;
  std::string _build_quarterly_html(const Dict& data, const std::string& logo_path) const;

  // Sections of the quarterly report.
  static std::string _build_invoices_table(const Dict& invoices);
  static std::string _build_vat_table(const Dict& vat_breakdown);
  static std::string _build_irpf_section(const Dict& irpf);
  static std::string _build_clients_table(const Dict& clients);
  static std::string _build_ytd_section(const Dict& ytd, const Dict& period);

  // The logo fitted into 160 x 60 pixels as a `div class="logo"` with an inline JPEG;
  // the empty text when there is no usable image.
  static std::string _embed_logo(const std::string& logo_path);

  // The documents compute an invoice's amounts with exactly the rules of the report data.
  static double _calc_subtotal(const Dict& inv) { return ReportsService::_invoice_subtotal(inv); }
  static double _calc_vat(const Dict& inv) { return ReportsService::_invoice_vat(inv); }
  static double _calc_irpf(const Dict& inv) { return ReportsService::_invoice_irpf(inv); }

  static void _render_pdf(const std::string& html, const std::string& output_path);
};

}  // namespace nubelia
