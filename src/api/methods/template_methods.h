#pragma once
// Named snapshots of the invoice form, kept in one file of the data folder.
#include <memory>

#include "api/method_registry.h"
#include "services/invoicing/invoice_form_templates.h"

namespace nubelia::api {

void register_template_methods(MethodRegistry& registry, std::shared_ptr<InvoiceFormTemplates> templates);

}  // namespace nubelia::api
