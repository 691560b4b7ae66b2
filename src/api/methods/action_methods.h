#pragma once
// Rectifying, cancelling and deleting stored invoices.
#include <memory>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "models/verifactu.h"

namespace nubelia {
class InvoiceStore;
class InvoiceService;
}  // namespace nubelia

namespace nubelia::api {

struct ActionContext {
  std::shared_ptr<const InvoiceStore> records;  // the stored invoices
  std::shared_ptr<InvoiceService> invoices;
  const SystemInfo& system;
  const BridgeState& bridge;  // the page's language and the event log
};

void register_invoice_action_methods(MethodRegistry& registry, const ActionContext& context);

}  // namespace nubelia::api
