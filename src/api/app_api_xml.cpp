// Page methods of registration XML files of stored invoices and the hash-seed import.
#include "api/app_api.h"
#include "api/page_answers.h"

namespace nubelia::api {

void AppApi::register_invoice_xml_methods() {}

}  // namespace nubelia::api
