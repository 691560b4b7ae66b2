// The report page methods by family, registered in the order the page has always seen.
#include "api/methods/report_methods.h"

namespace nubelia::api {

void register_report_methods(MethodRegistry& registry, const ReportContext& context) {
  register_quarterly_report_methods(registry, context);
  register_register_book_methods(registry, context);
  register_page_file_methods(registry, context);
  register_update_notice_methods(registry, context);
}

}  // namespace nubelia::api
