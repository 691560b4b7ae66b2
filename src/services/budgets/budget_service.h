#pragma once
// Budgets (quotes): commercial offers sent to a customer before any invoice exists. A quote
// is no fiscal record (no fingerprint, no AEAT record, no QR code); the service composes
// what invoices already use: the budget table, the HTML-to-PDF conversion, the PDF signer,
// the mail service, and invoice issuing for the conversion into one invoice or into a
// deposit and a final invoice.
//
// Statuses move forward only: draft, sent, approved, then initial_sent (deposit invoiced)
// and final_sent or converted. Approval, e-mail and signing never take a budget back, and
// a converted budget is never converted again.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/budget.h"
#include "models/parties.h"
#include "models/verifactu.h"
#include "services/invoicing/record_rules.h"
#include "services/storage/budget_store.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

class CurrentIssuerProvider;
class EmailService;
class InvoiceIssuing;
class PdfRenderer;
class SignatureService;

// Why a budget step was refused; refusals are answers, not errors.
enum class BudgetError {
  not_found,
  already_invoiced,       // an invoiced budget is not approved again
  customer_nif_required,  // an F1 invoice names its customer
  customer_nif_invalid,
  customer_email_invalid,
  no_mailer,           // no mail service configured
  no_pdf,              // the PDF to attach is missing
  send_failed,         // the mail service refused or failed
  incomplete,          // no number, no customer name or no lines
  not_stored,          // the store refused or failed; the text says why
  pdf_failed,          // the document could not be printed; the text says why
  no_signer,           // no signature service configured
  signing_failed,      // the signature service refused, or the signed file could not be put in place
  no_issuer,           // none was named and none is active (or the roster cannot be read)
  issuer_invalid,      // the issuer lacks a name or a valid NIF
  deposit_invalid,     // the deposit asked for cannot be charged on this budget
  deposit_unreadable,  // the deposit invoice of a final invoice cannot be read
};
// Done or refused, with the message for the user.
using BudgetResult = Outcome<void, BudgetError>;
// On success the message for the user ("Email sent to ...").
using BudgetSent = Outcome<std::string, BudgetError>;
// The stored budget, with its id.
using BudgetCreated = Outcome<Budget, BudgetError>;
// The path of the file written.
using BudgetFile = Outcome<std::string, BudgetError>;

// How an edit of a stored budget ended: `budget` is the budget as stored afterwards;
// `message` says why it was not stored ("invoiced": an invoice was issued from it;
// `failed`: the budget was refused or the store failed).
struct BudgetUpdated {
  enum class Outcome { updated, not_found, invoiced, failed };
  Outcome outcome = Outcome::failed;
  std::optional<Budget> budget;
  std::string message;
};

// What a conversion is asked for.
struct ConversionRequest {
  std::string mode;                      // "full", "initial" (deposit) or "final"
  std::string invoice_type = "F1";       // "F1" invoice or "F2" simplified invoice
  std::optional<double> deposit_pct;     // "initial": percent of the budget total
  std::optional<double> deposit_amount;  // "initial": euros, VAT and IRPF included
  // name, nif, address and logo_path of the issuer; null, or no name and no NIF: the
  // active issuer.
  Json issuer_data;
  std::string language = "es";  // of the invoice document
};

// The outcome of a conversion. Once the invoice is issued the conversion has happened:
// what fails afterwards (its PDF, linking the budget) is named in `warnings`.
struct BudgetConversion {
  std::optional<std::int64_t> invoice_id;  // absent when refused
  std::string message;                     // the refusal; empty on success
  std::vector<std::string> warnings;
  RecordRule rule = RecordRule::none;  // the AEAT rule the invoice would have broken
};

class BudgetService {
 public:
  // Used only when the data folder cannot be resolved: relative to the working folder.
  static constexpr const char* kFallbackBudgetsDir = "data/budgets";

  // The issuer an invoice takes when the caller names none.
  using ActiveIssuer = std::function<std::optional<Issuer>()>;
  // The active issuer of the roster: the issuer the invoice form starts from.
  static ActiveIssuer roster_active_issuer(std::shared_ptr<CurrentIssuerProvider> provider);

  // Creates the budgets folder `folder` ("budgets" of the data folders, else the fallback); throws
  // when even the fallback cannot be created. Without `active_issuer`, an invoice takes
  // no issuer the caller did not name. `renderer` prints the budget PDFs (none: each PDF is
  // refused with its reason).
  BudgetService(BudgetStore storage, const std::filesystem::path& folder, std::shared_ptr<PdfRenderer> renderer,
                SignatureService* signature = nullptr, std::shared_ptr<EmailService> email = nullptr,
                std::shared_ptr<InvoiceIssuing> invoice = nullptr, ActiveIssuer active_issuer = nullptr);

  const std::filesystem::path& budgets_dir() const { return budgets_dir_; }
  // Swapped whenever the SMTP settings change; each mailing reads it when it runs.
  void set_email(std::shared_ptr<EmailService> email);
  std::shared_ptr<EmailService> email() const;

  // Stores the budget under the number it carries (the caller numbers it). Refuses an
  // empty number, an empty customer name or no lines, in that order; a store failure
  // (duplicate number in the series) is logged and answered with its text.
  BudgetCreated create_budget(Budget budget);
  // Rewrites the content of the stored budget `budget_id` in place from `budget` (its
  // number, customer, lines, dates, bank details and texts), refused as create_budget
  // refuses; its status, invoice links, time stamps and PDF paths stay. A budget that an
  // invoice was issued from is not edited.
  BudgetUpdated update_budget(std::int64_t budget_id, const Budget& budget);
  // Errors of the store reach the caller.
  std::optional<Budget> get_budget(std::int64_t budget_id) const;
  std::vector<ListedBudget> list_budgets(const std::optional<std::string>& status = std::nullopt) const;
  bool delete_budget(std::int64_t budget_id) const;
  // "approved" with its time stamp; refused for a budget that has been invoiced.
  BudgetResult mark_approved(std::int64_t budget_id);

  // Renders the quote document into "presupuesto_<number>.pdf" of the budgets folder
  // (replacing an earlier one) and records the path on a stored budget.
  BudgetFile generate_pdf(const Budget& budget, const std::string& language = "es", const Json& issuer_data = nullptr);

  // Issues the invoice of a stored budget through the ordinary issuing road.
  BudgetConversion convert_to_invoice(std::int64_t budget_id, const ConversionRequest& request,
                                      const SystemInfo& system_info);
  // The issuer a quote and its invoices name when the caller names none; nullopt when no
  // issuer is active. Errors of the roster reach the caller.
  std::optional<Issuer> active_issuer() const { return active_issuer_(); }
  // Whether the service can convert, sign: the collaborators it was built with.
  bool can_convert() const { return invoice_ != nullptr; }
  bool can_sign() const { return signature_ != nullptr; }
  // Whether the budget's customer allows an invoice of that type: (true, "") or the reason.
  static BudgetResult validate_for_conversion(const Budget& budget, const std::string& invoice_type);

  // Signs the budget's PDF into "<name>_signed.pdf" beside it (always from the unsigned
  // PDF, so the copy carries one signature) and records it; the status stays.
  BudgetFile sign_budget_pdf(std::int64_t budget_id);
  // Mails the signed PDF, else the plain one, with texts in `language`; the answer is the
  // mail service's. A budget not yet further on becomes "sent".
  BudgetSent send_budget_email(std::int64_t budget_id, const std::string& to_email, const std::string& language = "es");

 private:
  // The issuer of a converted invoice, or the reason it cannot be issued.
  Outcome<Issuer, BudgetError> invoice_issuer(const Json& issuer_data) const;
  // The deduction lines of a final invoice, or the reason the deposit cannot be read.
  Outcome<std::vector<InvoiceItem>, BudgetError> deposit_deduction(std::int64_t deposit_id) const;

  BudgetStore storage_;
  std::shared_ptr<PdfRenderer> renderer_;
  SignatureService* signature_;
  std::shared_ptr<InvoiceIssuing> invoice_;
  ActiveIssuer active_issuer_;
  std::filesystem::path budgets_dir_;
  mutable std::mutex email_mutex_;
  std::shared_ptr<EmailService> email_;
  // Status changes (conversion, approval) of overlapping page calls run one at a time, so
  // two conversions of one budget cannot both pass the status check.
  std::mutex status_mutex_;
};

}  // namespace nubelia
