#pragma once
// The budget (quote) page methods: listing, numbering, loading and saving the budget form,
// and the documents, approval, deletion and conversion of a stored budget, with the two
// readiness checks the page asks before issuing.
#include <memory>
#include <optional>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "models/budget.h"
#include "models/verifactu.h"

namespace nubelia {
class BudgetBook;
class BudgetService;
class SecureConfig;
}  // namespace nubelia

namespace nubelia::api {

struct BudgetContext {
  std::shared_ptr<BudgetService> budgets;     // empty when it could not be built
  std::shared_ptr<const BudgetBook> records;  // numbering, series, stored rows
  std::shared_ptr<SecureConfig> config;       // logo, mode and certificate settings
  SystemInfo system_info;                     // of the invoices a conversion issues
  BridgeState& bridge;                        // the page's language
};

void register_budget_methods(MethodRegistry& registry, const BudgetContext& context);

}  // namespace nubelia::api
