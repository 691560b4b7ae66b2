#pragma once
// Recurring invoice templates kept from the page, the run that issues the due ones (the
// recurring service's), and the customer picker of the recurring form.
#include <memory>

#include "api/method_registry.h"
#include "api/methods/issuing_methods.h"

namespace nubelia {
class PartyRecords;
class RecurringService;
}  // namespace nubelia

namespace nubelia::api {

struct RecurringContext {
  std::shared_ptr<const PartyRecords> parties;  // the customers' names and the picker
  std::shared_ptr<RecurringService> recurring;  // the templates, their history and the run over the due ones
  IssuingContext issuing;                       // what generated invoices are issued with
};

void register_recurring_methods(MethodRegistry& registry, const RecurringContext& context);

}  // namespace nubelia::api
