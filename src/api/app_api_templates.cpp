// Page methods of named snapshots of the invoice form.
#include "api/app_api.h"
#include "api/page_answers.h"

namespace nubelia::api {

void AppApi::register_invoice_template_methods() {}

}  // namespace nubelia::api
