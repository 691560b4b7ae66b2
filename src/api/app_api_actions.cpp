// Page methods of rectifying, cancelling and deleting stored invoices.
#include "api/app_api.h"
#include "api/page_answers.h"

namespace nubelia::api {

void AppApi::register_invoice_action_methods() {}

}  // namespace nubelia::api
