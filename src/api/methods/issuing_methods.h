#pragma once
// Issuing an invoice from the form: create_invoice and generate_and_send_invoice.
#include <memory>
#include <optional>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "config/secure_config.h"
#include "models/invoice.h"
#include "models/verifactu.h"
#include "services/invoicing/default_issuer.h"
#include "services/storage/storage_records.h"

namespace nubelia {
class IssuerStore;
class InvoiceIssuing;
class BackgroundService;
class CurrentIssuerProvider;
}  // namespace nubelia

namespace nubelia::api {

struct IssuingContext {
  std::shared_ptr<InvoiceIssuing> invoices;
  std::shared_ptr<const IssuerStore> issuers;
  std::shared_ptr<SecureConfig> config;
  std::shared_ptr<BackgroundService> queue;  // asked for a submission pass after an issue
  const SystemInfo& system;
  const BridgeState& bridge;  // the page's language and the emitter
  // The active issuer: the batch's IRPF and the owner of imported bank accounts.
  std::shared_ptr<CurrentIssuerProvider> active_issuer = nullptr;
};

void register_issuing_methods(MethodRegistry& registry, const IssuingContext& context);

// Issues one invoice from the form payload (create_invoice's answer); with `send_after` it
// then asks the queue for a submission pass and answers how that went under `submit`.
// `with_record` is stored in the invoice's own transaction (InvoiceIssuing::create_invoice).
Json issue_form_invoice(const IssuingContext& ctx, const Json& payload, bool send_after,
                        const RecordStep& with_record = {});

}  // namespace nubelia::api
