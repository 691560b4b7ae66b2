#pragma once
// The invoice register and what hangs off it: the list and detail of issued invoices,
// e-mailing one, opening its PDF or folder, copying text to the clipboard, the yearly
// export of invoice records and the event-log views with their export.
#include <functional>
#include <memory>
#include <string>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "services/invoicing/invoice_delivery.h"

namespace nubelia {
class AeatExportService;
class EventExportService;
class EventLogService;
class InvoiceRegister;
class SecureConfig;
}  // namespace nubelia

namespace nubelia::api {

struct RegisterViewContext {
  std::shared_ptr<const InvoiceRegister> invoices;       // the list, the detail, the budgets
  std::shared_ptr<const AeatExportService> aeat_export;  // the yearly record export
  std::shared_ptr<const EventExportService> events;      // the event-log views and export
  std::string database_path;                             // no export is written over the database file
  std::shared_ptr<SecureConfig> config;                  // the page-path rules' settings
  std::shared_ptr<const InvoiceDelivery> delivery;       // e-mails an invoice
  std::shared_ptr<EventLogService> event_log;            // mode test, chain check, export entries
  BridgeState& bridge;
  // The active issuer's NIF ("" when none): an export's issuer when the page names none.
  std::function<std::string()> active_issuer_nif = nullptr;
  // Makes an invoice's PDF again from the stored invoice, in the page's language (none: a
  // missing PDF stays missing).
  std::shared_ptr<const InvoicePdfRemaker> pdf_remaker = nullptr;
};

void register_register_view_methods(MethodRegistry& registry, const RegisterViewContext& context);

}  // namespace nubelia::api
