#pragma once
// Expenses (received invoices) and recurring-expense templates kept from the page, the
// preview of a received XML invoice the user picked, and the run that stores the expenses
// of every due template.
#include <memory>
#include <string>

#include "api/bridge_state.h"
#include "api/method_registry.h"

namespace nubelia {
class SpendingService;
class SpendingImportService;
class RecurringSpendingService;
}  // namespace nubelia

namespace nubelia::api {

struct SpendingContext {
  std::string database_path;  // no import reads the database file
  std::shared_ptr<SpendingService> spendings;
  std::shared_ptr<SpendingImportService> imports;
  std::shared_ptr<RecurringSpendingService> recurring;  // the templates, read and written
  BridgeState& bridge;                                  // windows, the open dialog and the paths it answered
};

void register_spending_methods(MethodRegistry& registry, const SpendingContext& context);

}  // namespace nubelia::api
