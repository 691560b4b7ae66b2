#pragma once
// Rectifying, cancelling and deleting stored invoices.
#include <memory>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "models/verifactu.h"

namespace nubelia {
class StoredInvoiceActions;
}  // namespace nubelia

namespace nubelia::api {

struct ActionContext {
  std::shared_ptr<StoredInvoiceActions> actions;
  const SystemInfo& system;
  const BridgeState& bridge;  // the page's language and the event log
};

void register_invoice_action_methods(MethodRegistry& registry, const ActionContext& context);

}  // namespace nubelia::api
