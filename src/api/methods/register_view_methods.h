#pragma once
// The invoice register and what hangs off it: the list and detail of issued invoices,
// e-mailing one, opening its PDF or folder, copying text to the clipboard, the yearly
// export of invoice records and the event-log views with their export.
#include <functional>
#include <memory>
#include <string>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "services/mail/email_service.h"

namespace nubelia {
class BudgetStore;
class EventRowStore;
class InvoiceStore;
class SecureConfig;
class EventLogService;
}  // namespace nubelia

namespace nubelia::api {

struct RegisterViewContext {
  std::shared_ptr<const InvoiceStore> invoices;
  std::shared_ptr<const BudgetStore> budgets;  // the budget each invoice came from
  std::shared_ptr<const EventRowStore> events;
  std::string database_path;                   // no export is written over the database file
  std::shared_ptr<SecureConfig> config;        // SMTP settings
  std::shared_ptr<EventLogService> event_log;  // mode test, chain check, export entries
  // How the page's e-mails reach the SMTP server (the authority they trust).
  std::function<SmtpTransportOptions()> smtp_transport;
  BridgeState& bridge;
  // The active issuer's NIF ("" when none): an export's issuer when the page names none.
  std::function<std::string()> active_issuer_nif = nullptr;
};

void register_register_view_methods(MethodRegistry& registry, const RegisterViewContext& context);

// Where an issued invoice's PDF is: its stored path when something is there, else the file
// named after its number's file stem in the data folder's "invoices" folder
// ("Factura_<stem>.pdf"), else "<stem>.pdf" in the data folder. The stem is one file name,
// so a number never leads outside those folders. Empty when none exists.
std::string resolve_invoice_pdf_path(const Json& invoice);

}  // namespace nubelia::api
