// Page methods of issuing an invoice from the form (create_invoice, generate_and_send_invoice), its payload checks, the build of the invoice and the default issuer.
#include "api/app_api.h"
#include "api/page_answers.h"

namespace nubelia::api {

void AppApi::register_issuing_methods() {}

}  // namespace nubelia::api
