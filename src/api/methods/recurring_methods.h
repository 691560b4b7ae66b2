#pragma once
// Recurring invoice templates kept from the page, the run that issues the due ones through
// the invoice form's road, and the customer picker of the recurring form.
#include <memory>

#include "api/method_registry.h"
#include "api/methods/issuing_methods.h"

namespace nubelia {
class StorageService;
}

namespace nubelia::api {

struct RecurringContext {
  std::shared_ptr<StorageService> storage;  // templates, history, customers, numbering
  IssuingContext issuing;                   // the road generated invoices take
};

void register_recurring_methods(MethodRegistry& registry, const RecurringContext& context);

}  // namespace nubelia::api
