// The report page methods by family, registered in the order the page has always seen.
#include "api/methods/report_methods.h"

#include "services/reports/reports_service.h"
#include "services/storage/storage_service.h"

namespace nubelia::api {

std::shared_ptr<const ReportsService> share_reports(std::shared_ptr<const StorageService> storage) {
  const StorageService& s = *storage;
  // The service reads through references to the stores: it keeps their owner alive.
  return std::shared_ptr<const ReportsService>(
      new ReportsService({s.statistics(), s.spendings(), s.recurring_invoices(), s.recurring_spendings()}),
      [owner = std::move(storage)](const ReportsService* service) { delete service; });
}

void register_report_methods(MethodRegistry& registry, const ReportContext& context) {
  register_quarterly_report_methods(registry, context);
  register_register_book_methods(registry, context);
  register_page_file_methods(registry, context);
  register_update_notice_methods(registry, context);
}

}  // namespace nubelia::api
