#pragma once
// The quarterly report and the register books as previews and files, documents read from
// the data folders, text saved where the user picks, web links, and the update notice.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "services/documents/report_pdf_service.h"

namespace nubelia {
class ReportExportService;
class ReportsService;
class SecureConfig;
}  // namespace nubelia

namespace nubelia::api {

struct ReportContext {
  std::shared_ptr<const ReportsService> reports;       // the report reads and a report's issuer
  std::shared_ptr<const ReportExportService> exports;  // the spreadsheet files
  std::string database_path;                           // no page read or write reaches the database file
  std::shared_ptr<SecureConfig> config;                // the dismissed update version, protected file
  const BridgeState& bridge;                           // windows, the save dialog and its answers
  // What is known of a newer version: {update_available, latest_version, store_url}, or
  // nothing. Empty: no source, the notice says "no update".
  std::function<std::optional<Json>()> update_source;
  // The report PDFs, printed by the application's renderer.
  ReportPdfService pdfs = ReportPdfService();
};

// Each family in a file of its own; register_report_methods registers all four.

void register_quarterly_report_methods(MethodRegistry& registry, const ReportContext& context);
void register_register_book_methods(MethodRegistry& registry, const ReportContext& context);
void register_page_file_methods(MethodRegistry& registry, const ReportContext& context);
void register_update_notice_methods(MethodRegistry& registry, const ReportContext& context);
void register_report_methods(MethodRegistry& registry, const ReportContext& context);

}  // namespace nubelia::api
