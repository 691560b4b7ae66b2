#pragma once
// The invoice register and what hangs off it: the list and detail of issued invoices,
// e-mailing one, opening its PDF or folder, copying text to the clipboard, the yearly
// export of invoice records and the event-log views with their export.
#include <functional>
#include <memory>
#include <string>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "services/invoicing/invoice_service.h"
#include "services/mail/email_service.h"

namespace nubelia {
class BudgetStore;
class EventRowStore;
class InvoiceStore;
class SecureConfig;
class EventLogService;
}  // namespace nubelia

namespace nubelia::api {

using PdfRemaker = std::function<PdfRemakeResult(std::int64_t invoice_id)>;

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
  // Makes an invoice's PDF again from the stored invoice (none: a missing PDF stays missing).
  PdfRemaker remake_pdf = nullptr;
};

void register_register_view_methods(MethodRegistry& registry, const RegisterViewContext& context);

// Where an issued invoice's PDF is: its stored path when a file with content is there, else
// the file named after its number's file stem in the "invoices" folder of `folders`
// ("Factura_<stem>.pdf"), else "<stem>.pdf" in the data folder. The stem is one file name,
// so a number never leads outside those folders. Empty when none exists (an empty file,
// what a power cut can leave, counts as none).
std::string resolve_invoice_pdf_path(const Json& invoice, const DataFolders& folders);

// The invoice's PDF as resolve_invoice_pdf_path finds it, else made again by `remake` (when
// given) from the stored invoice `invoice_id`: `remade` says so. Empty when none could be
// had; `failure` then names why the remake failed.
struct InvoicePdf {
  std::string path;
  bool remade = false;
  std::string failure;
};
InvoicePdf invoice_pdf_or_remade(const Json& invoice, std::int64_t invoice_id, const PdfRemaker& remake,
                                 const DataFolders& folders);

}  // namespace nubelia::api
