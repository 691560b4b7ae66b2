#pragma once
// Recurring invoice templates: keeping them, listing the due ones, and issuing each due
// occurrence through the invoicing service (numbered, chained, with its documents), the
// one road the page's run and every other caller take. A template the page keeps gives
// one line from its amount and rate; a template that carries its own invoice (issuer,
// lines, bank details, series) gives that invoice.
//
// An occurrence is issued at most once: runs take one process-wide lock, and the template
// moves on and its history row is written in the very transaction that stores the issued
// invoice, only while the template still holds the date the run read. A failure before the
// commit stores neither; after it, both are stored.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/verifactu.h"
#include "services/recurring/recurring_records.h"
#include "services/storage/data_set_locks.h"
#include "services/storage/storage_service.h"
#include "utils/outcome.h"

namespace nubelia {

class InvoiceIssuing;
class IssuerStore;
class SecureConfig;

// A VAT rate given as a number or as text with a decimal point or comma ("10,5" is 10.5);
// nullopt for anything else (letters, a list), which is never taken as 21.
std::optional<double> read_vat_rate(const Json& value);

// Periods a late run did not generate: the template, the date it was due since and how
// many further dates of its schedule fell before the run's day.
Json missed_entry(const RecurringTemplate& recurring, Day today);

// Why a recurring spending was not generated; the text says why.
enum class GenerationRefusal {
  template_refused,   // the template's own data cannot make a spending (its VAT rate, its dates)
  supplier_required,  // the spending would name no supplier
  amount_required,    // the spending would have no positive base or total
  failed,             // the store or the template failed
};
// The outcome of generating one recurring spending: the stored spending's id.
using GenerationOutcome = Outcome<std::int64_t, GenerationRefusal>;

// The outcome of one run of recurring spendings, or of invoice templates that carry their own
// invoice: counts, one line per failed template ("<name>: <message>"), and the missed
// periods of the templates generated late (missed_entry).
struct GenerationRun {
  int generated = 0;
  int failed = 0;
  std::vector<std::string> errors;
  Json missed = Json::array();
};

// Counts one generated template (`failure` null) or one failed with that message into
// `run`; a generated one adds its missed periods (logged under `logger_name` when they
// cannot be counted).
void count_outcome(GenerationRun& run, const RecurringTemplate& recurring, const std::string* failure, Day today,
                   const char* logger_name);
template <class T, class Code>
void count_outcome(GenerationRun& run, const RecurringTemplate& recurring, const Outcome<T, Code>& outcome, Day today,
                   const char* logger_name) {
  count_outcome(run, recurring, outcome ? nullptr : &outcome.message(), today, logger_name);
}

// Why a template that carries its own invoice gave none; the text is the user's. Nothing
// is stored, the template keeps its dates.
enum class TemplateInvoiceRefusal {
  failed,              // "Error generating invoice: " and what could not be read or done
  customer_not_found,  // "Customer not found: " and the template's customer NIF
  no_items,            // "No items in recurring template"
  not_issued,          // the issue refused the invoice; its own text
};
// An invoice issued from such a template: its row id and the issue's message.
struct TemplateInvoice {
  std::int64_t invoice_id = 0;
  std::string message;
  bool operator==(const TemplateInvoice&) const = default;
};
using TemplateInvoiceOutcome = Outcome<TemplateInvoice, TemplateInvoiceRefusal>;

// The stores recurring invoices use.
struct RecurringInvoiceStores {
  std::shared_ptr<const RecurringInvoiceStore> templates;
  std::shared_ptr<const CustomerStore> customers;
  std::shared_ptr<const NumberingStore> numbering;
  // Its recurring_generation lock is held by every run of recurring invoices and expenses
  // on the data set, whoever starts it (the page or a scheduler): one run at a time.
  std::shared_ptr<DataSetLocks> locks;

  static RecurringInvoiceStores of(const std::shared_ptr<const StorageService>& storage);
};

// What the invoices of a run are issued with.
struct RecurringIssuing {
  InvoiceIssuing& invoices;
  const IssuerStore& issuers;  // the default issuer
  const SecureConfig& config;  // the default issuer, the last logo
  const SystemInfo& system;
  std::string language = "es";
  // Told of each invoice issued (its row id, full number and issuer NIF), as soon as it
  // is stored; may be empty.
  std::function<void(std::optional<std::int64_t> id, const std::string& number, const std::string& issuer_nif)>
      on_issued;
};

// A template the run did not issue: its id and name, the reason, and for a refused issue
// its error (null when the refusal carried none).
struct RecurringFailure {
  Json id;
  std::string name;
  std::string reason;
  bool issue_refused = false;
  std::optional<std::string> error;
};

// The outcome of one run over the due templates.
struct RecurringInvoiceRun {
  std::size_t due = 0;
  int generated = 0;
  bool no_issuer = false;  // due templates were left as they were: nobody to issue them
  std::vector<RecurringFailure> failures;
  Json missed = Json::array();  // missed_entry of each template issued late
};

// A member of a template row or its data as text: "" when missing or null, text as it is,
// anything else its JSON text.
std::string row_text(const Json& row, const char* key);
// The member under `key`; nullptr when missing.
const Json* row_member(const Json& row, const char* key);
// Missing, null, "", {} or [].
bool missing_or_empty(const Json* value);

// The template data of a stored or sent template: null or empty as {}, an object as it
// is; anything else throws InvalidValueError.
Json template_data_of(const Json* value);
// The line amount of a template: a number, or text holding one; with `decimal_comma` a
// "," counts as the decimal mark. 0 when not given; nullopt for anything else.
std::optional<double> template_amount(const Json* value, bool decimal_comma);
// The VAT rate of a template: 21 when not given (missing, null, empty text); "10,5" is
// 10.5; nullopt for a rate given but unreadable, which is refused rather than taken as 21.
std::optional<double> template_vat_rate(const Json* value);

class RecurringService {
 public:
  // std::invalid_argument when a store is missing.
  explicit RecurringService(RecurringInvoiceStores stores);

  // The new row id; a template starts without a last generation date.
  std::int64_t create_recurring(const RecurringInvoice& recurring);
  // Rewrites every field; false without writing when the record has no id (or 0).
  bool update_recurring(const RecurringInvoice& recurring);
  // The same for a template read from the page's form (name, customer_nif, schedule_type,
  // day_of_month, is_active, next_generation_date, template_data), checked by the caller:
  // the new row id, 0 or less when nothing was stored.
  std::int64_t create_template(const RecurringTemplateRecord& record);
  // The form's fields written over the template's (its custom days and last generated date
  // stay); false when there is no such template.
  bool update_template(std::int64_t recurring_id, const RecurringTemplateRecord& record);
  // Inactive, history kept.
  bool cancel_recurring(std::int64_t recurring_id);
  // The template and its history gone; false when there was none.
  bool delete_recurring(std::int64_t recurring_id);
  std::vector<RecurringInvoice> get_all_recurring();
  std::optional<RecurringInvoice> get_recurring(std::int64_t recurring_id);
  // The stored template rows as the page lists and loads them: every one by name, one by id.
  std::vector<StoredRecurringTemplate> template_rows() const;
  std::optional<StoredRecurringTemplate> template_row(std::int64_t recurring_id) const;
  // Active templates due on or before the day (Madrid's today when none), earliest first.
  std::vector<RecurringInvoice> get_due_for_generation(std::optional<Day> check_date = std::nullopt);
  // Madrid's now when no base is given.
  static LocalDateTime calculate_next_date(const RecurringInvoice& recurring,
                                           std::optional<LocalDateTime> from_date = std::nullopt);
  static Day calculate_next_date(const RecurringInvoice& recurring, Day from_date);

  // ---- templates that carry their own invoice ----
  // The invoice its template_data describes: the issuer block (name, address, nif, email,
  // phone), the lines of `items` in order (description, quantity, unit_price, vat_rate read
  // as the invoice form reads them; regime_code "01" and operation_type "S1" when missing),
  // the invoice-level terms a stored invoice's document gives (read_invoice_terms: the
  // banking block, the type, the payment code, with the record's defaults) and description
  // ("Generated from: " and the name when missing), to the stored customer, dated `today` (Madrid's when none) and
  // due 30 days later. It is issued as every invoice is, numbered inside its chain append
  // in invoice_series (the type's series of the year when empty); the history row and the
  // template's move (last date `today`, next date by its schedule from `today`) are stored
  // in the invoice's own transaction, only while the template still holds the date it had
  // in `recurring`. Takes the data set's recurring_generation lock. Never throws.
  TemplateInvoiceOutcome generate_invoice(const RecurringInvoice& recurring, InvoiceIssuing& invoice_service,
                                          const SystemInfo& system_info, const std::string& language = "es",
                                          std::optional<Day> today = std::nullopt);
  // Every template due on `today` (Madrid's when none), earliest first, one after another
  // under the recurring_generation lock: the successes, the failures and one line per
  // failure ("<name>: <message>"). Throws only when the due list cannot be read.
  GenerationRun generate_all_due(InvoiceIssuing& invoice_service, const SystemInfo& system_info,
                                 const std::string& language = "es", std::optional<Day> today = std::nullopt);

  // ---- the page's one-line templates ----
  // Every template due on `today` (Madrid's when none), one after another under
  // the data set's recurring_generation lock: one invoice each, dated that day, to the template's
  // customer from the default issuer, numbered in the default series; the template moves
  // on one period. A template that cannot be issued is counted and the run goes on.
  // Throws when the due list or a template cannot be read.
  RecurringInvoiceRun generate_all_due(const RecurringIssuing& issuing, std::optional<Day> today = std::nullopt);
  // Issues the occurrence of one due template row as read from the store, from `issuer`
  // (a stored issuer row); nullopt when issued, the failure otherwise. Stores nothing when
  // the template no longer holds the date it had in `row`. For the run; callers hold
  // the data set's recurring_generation lock.
  std::optional<RecurringFailure> generate_invoice(const StoredRecurringTemplate& row, const Json& issuer,
                                                   const RecurringIssuing& issuing, Day today);
  // The invoices a template generated, newest first; a link whose invoice is gone keeps
  // its row with empty number, total and status.
  std::vector<StoredRecurringOccurrence> get_history(std::int64_t recurring_id);

 private:
  // generate_invoice for a caller holding the recurring_generation lock.
  TemplateInvoiceOutcome issue_template(const RecurringInvoice& recurring, InvoiceIssuing& invoice_service,
                                        const SystemInfo& system_info, const std::string& language, Day today);
  const RecurringInvoiceStores& stores() const { return stores_; }
  RecurringInvoiceStores stores_;
};

}  // namespace nubelia
