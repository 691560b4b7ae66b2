// Recurring invoice templates and their generation through the invoicing service.
#include "services/recurring/recurring_service.h"

#include <cmath>
#include <stdexcept>

#include "config/settings_keys.h"
#include "config/tax_rates.h"
#include "models/invoice_form_reader.h"
#include "models/value_readers.h"
#include "services/invoicing/default_issuer.h"
#include "services/invoicing/invoice_checks.h"
#include "services/invoicing/invoice_issuing.h"
#include "utils/logging.h"
#include "utils/numbers.h"
#include "utils/text.h"
#include "utils/validators.h"

namespace nubelia {
namespace {

// For refusals made before an invoice number is drawn. Those made after it are built in place in
// generate_invoice, with true as the fourth member.
RecurringFailure failure(const Json& id, const std::string& name, const std::string& reason) {
  return {id, name, reason, false, std::nullopt};
}

// The parties as the issue takes them: the stored texts as they are, the tax number in its
// one stored form (the record chain of an issuer is kept under it). Without `with_place`
// the issuer's postal code, town and province keep the record's defaults.
Issuer issuer_of(const Json& row, bool with_place = true) {
  Issuer p;
  p.name = row_text(row, "name");
  p.nif = normalize_nif(row_text(row, "nif"));
  p.address = row_text(row, "address");
  p.email = row_text(row, "email");
  p.phone = row_text(row, "phone");
  if (with_place) {
    p.postal_code = model_values::opt_text(row, "postal_code");
    p.town = model_values::opt_text(row, "town");
    p.province = model_values::opt_text(row, "province");
  }
  return p;
}

Recipient recipient_of(const Customer& customer) {
  Recipient r;
  r.name = customer.name;
  r.nif = normalize_nif(customer.nif);
  r.address = customer.address;
  r.email = customer.email;
  r.phone = customer.phone;
  return r;
}

// The codes the issue refuses for: the parties as written and the number. What the
// record may hold beyond them is the issue's own check.
std::vector<std::string> invoice_codes(const Json& issuer, const Customer& customer, const NextInvoiceNumber& number) {
  std::vector<std::string> codes;
  // The texts are stripped first, so a name made of blanks is checked as an empty one.
  check_party(codes, "issuer", strip_unicode(row_text(issuer, "name")), strip_unicode(row_text(issuer, "nif")));
  check_party(codes, "recipient", strip_unicode(customer.name), strip_unicode(customer.nif));
  if (strip_unicode(number.number).empty()) codes.push_back("invoice_number_required");
  return codes;
}

// The midnight that begins `day`, as issue and due dates are held.
DateTime midnight_of(Day day) { return DateTime(LocalDateTime{date::local_days{day}}); }

// The invoice of one occurrence: one line, dated `today`, with the record's defaults for the
// rest (an F1 to a company, paid by transfer) and the last logo; nullopt when an amount is
// no finite number.
std::optional<Invoice> invoice_of(const Json& issuer, const Customer& customer, const std::string& description,
                                  double amount, double vat, const NextInvoiceNumber& number, Day today,
                                  const SecureConfig& config) {
  // Tested before anything is built; generate_invoice reports the empty result as "build_failed".
  if (!std::isfinite(amount) || !std::isfinite(vat)) return std::nullopt;
  InvoiceFields f;
  f.invoice_series = number.series;
  f.invoice_number = number.number;
  f.issue_date = midnight_of(today);
  f.issuer = issuer_of(issuer);
  f.recipient = recipient_of(customer);
  InvoiceItem item;
  item.description = description;
  item.quantity = 1;
  item.unit_price = amount;
  item.vat_rate = vat;
  f.items = {item};
  const Json logo = config.get("last_logo_path", "");
  // A setting that is not text counts as no logo instead of throwing on the read.
  f.logo_path = logo.is_string() ? logo.get<std::string>() : std::string();
  return Invoice(std::move(f));
}

// A block of a template's invoice: {} when the key is missing; anything but a dictionary
// (null included) throws.
Json data_block(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return Json::object();
  if (!it->is_object()) throw InvalidValueError(std::string(key) + " must be a dictionary, not " + it->dump());
  return *it;
}

// The invoice a template's own data describes, to `customer`, dated `today`; its number
// is drawn when it is stored. nullopt when the data names no line.
std::optional<Invoice> template_invoice(const RecurringInvoice& recurring, const Customer& customer, Day today) {
  using model_values::text;
  const Json data = template_data_of(&recurring.template_data);
  Issuer issuer = issuer_of(data_block(data, "issuer"), false);

  std::vector<InvoiceItem> items;
  if (auto lines = data.find("items"); lines != data.end()) {
    // The loop pairs items[i] with entry i of the list, so it depends on read_invoice_lines giving
    // one item per entry, in order.
    items = read_invoice_lines(*lines);
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].regime_code = text((*lines)[i], "regime_code", "01");
      items[i].operation_type = text((*lines)[i], "operation_type", "S1");
    }
  }
  if (items.empty()) return std::nullopt;

  InvoiceFields f;
  data_block(data, "banking");  // refuses bank details that are no dictionary in its own words
  // The invoice-level terms as a stored invoice's are read, with the record's defaults.
  read_invoice_terms(data, f);
  // The test is for the key: a description present but empty stays empty, and a missing one is
  // made from the template's name.
  if (!data.contains("description")) f.description = "Generated from: " + recurring.name;
  f.invoice_series = text(data, "invoice_series");
  f.issue_date = midnight_of(today);
  // Thirty calendar days, not one month: an invoice of 2025-01-15 is due on 2025-02-14.
  f.due_date = midnight_of(Day{date::sys_days{today} + date::days{30}});
  f.issuer = std::move(issuer);
  f.recipient = recipient_of(customer);
  f.items = std::move(items);
  return Invoice(std::move(f));
}

// The template's occurrence stored with the invoice of `tx`: it moves on and gains its
// history row, or, when another run moved it first, the invoice is not stored.
RecordStep occurrence_step(const RecurringInvoiceStore& templates, std::int64_t template_id,
                           RecurringOccurrence occurrence) {
  // The step holds the store by reference and the occurrence by value. The store has to outlive
  // the step, which holds here because the service owns it and the step runs during the issuing
  // call.
  return [&templates, template_id, occurrence = std::move(occurrence)](const RecordTransaction& tx) {
    templates.record_occurrence(tx, template_id, occurrence);
  };
}

}  // namespace

// Gives nullopt for null, booleans and containers. Blank values are turned into the default rate
// earlier, by template_vat_rate, not here.
std::optional<double> read_vat_rate(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_number(value.get<std::string>());
  return std::nullopt;
}

// Returns null when there is nothing to report. The template passed in must still carry the due
// date it had before the run: one re-read after generation has already moved on, and its missed
// periods would no longer show.
Json missed_entry(const RecurringTemplate& recurring, Day today) {
  if (!recurring.next_generation_date.is_string()) return nullptr;
  const auto due = parse_iso_day(recurring.next_generation_date.get<std::string>());
  if (!due) return nullptr;
  const int missed = missed_occurrences(recurring.rule(), *due, today);
  if (missed == 0) return nullptr;
  return Json{{"id", recurring.id}, {"name", recurring.name}, {"due_since", iso_day(*due)}, {"missed", missed}};
}

void count_outcome(GenerationRun& run, const RecurringTemplate& recurring, const std::string* failure, Day today,
                   const char* logger_name) {
  // A null `failure` means the invoice was issued.
  if (failure != nullptr) {
    ++run.failed;
    run.errors.push_back(recurring.name + ": " + *failure);
    return;
  }
  ++run.generated;
  // The invoice exists by now, so a schedule that cannot be stepped is logged and the template
  // still counts as generated.
  try {
    if (Json missed = missed_entry(recurring, today); !missed.is_null()) {
      get_logger(logger_name)->warn("Template {} generated late, periods missed: {}", recurring.name, missed.dump());
      run.missed.push_back(std::move(missed));
    }
  } catch (const std::exception& e) {
    get_logger(logger_name)->warn("Missed periods of template {} not counted: {}", recurring.name, e.what());
  }
}

// Missing and null both give the empty text, and other values their JSON form, so a number 5
// becomes "5".
std::string row_text(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The pointer leads into `row` and is good only while that object lives unchanged. A key holding
// null gives a pointer to a null value, while an absent key gives nullptr.
const Json* row_member(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

// Zero and false are values, not blanks, so a day of 0 in a form is still seen and refused.
bool missing_or_empty(const Json* value) {
  return value == nullptr || value->is_null() || (value->is_string() && value->get<std::string>().empty()) ||
         ((value->is_object() || value->is_array()) && value->empty());
}

// Blank data of whatever kind, an empty array included, reads as an empty object. The result is a
// copy, so pointers taken with row_member belong to the caller's copy.
Json template_data_of(const Json* value) {
  if (missing_or_empty(value)) return Json::object();
  if (!value->is_object()) throw InvalidValueError("template_data must be a mapping");
  return *value;
}

std::optional<double> template_amount(const Json* value, bool decimal_comma) {
  // A missing amount reads as 0, whereas an explicit null gives nullopt; generate_invoice refuses
  // both as "amount_invalid".
  if (value == nullptr) return 0.0;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return std::nullopt;
  std::string text = value->get<std::string>();
  if (decimal_comma) {
    // "12,5" becomes "12.5" before parsing. Each comma is replaced, so one used for thousands
    // turns into a dot as well.
    for (char& c : text) c = c == ',' ? '.' : c;
  }
  return parse_number(text, false);
}

std::optional<double> template_vat_rate(const Json* value) {
  // Blank means the default rate, while a rate of 0 is a number and is kept.
  if (value == nullptr || value->is_null() || (value->is_string() && strip(value->get<std::string>()).empty())) {
    return kDefaultVatRate;
  }
  return read_vat_rate(*value);
}

// The stores and the locks come from the same storage, so services built on it wait on the locks
// of the data they write.
RecurringInvoiceStores RecurringInvoiceStores::of(const std::shared_ptr<const StorageService>& storage) {
  return {share_store(storage, &StorageService::recurring_invoices), share_store(storage, &StorageService::customers),
          share_store(storage, &StorageService::numbering), share_data_set_locks(storage)};
}

RecurringService::RecurringService(RecurringInvoiceStores stores) : stores_(std::move(stores)) {
  // The methods below dereference these pointers without a test, so a service lacking one must not
  // come into being.
  if (!stores_.templates || !stores_.customers || !stores_.numbering) {
    throw std::invalid_argument("recurring invoices need the template, customer and numbering stores");
  }
  if (!stores_.locks) throw std::invalid_argument("recurring invoices need the locks of their data set");
}

std::int64_t RecurringService::create_recurring(const RecurringInvoice& recurring) {
  // record() carries no id, so one already set on `recurring` has no effect here.
  return stores().templates->save_recurring_invoice(recurring.record());
}

bool RecurringService::update_recurring(const RecurringInvoice& recurring) {
  const auto id = recurring.stored_id();
  // A template without a stored id is answered with false, and the store is not called.
  if (!id) return false;
  return stores().templates->update_recurring_invoice(*id, recurring.record());
}

std::int64_t RecurringService::create_template(const RecurringTemplateRecord& record) {
  return stores().templates->save_recurring_invoice(record);
}

bool RecurringService::update_template(std::int64_t recurring_id, const RecurringTemplateRecord& record) {
  // A form record leaves custom_days and last_generated_date unset, so the store is told that this
  // rewrite comes from a form; update_recurring passes a full record and no such mode.
  return stores().templates->update_recurring_invoice(recurring_id, record, RecurringRewrite::form_fields);
}

bool RecurringService::delete_recurring(std::int64_t recurring_id) {
  return stores().templates->delete_recurring_invoice(recurring_id);
}

bool RecurringService::cancel_recurring(std::int64_t recurring_id) {
  return stores().templates->deactivate_recurring_invoice(recurring_id);
}

// Hands out the rows as stored, without the date checks that get_all_recurring applies through
// from_stored.
std::vector<StoredRecurringTemplate> RecurringService::template_rows() const {
  return stores().templates->get_all_recurring_invoices();
}

std::optional<StoredRecurringTemplate> RecurringService::template_row(std::int64_t recurring_id) const {
  return stores().templates->get_recurring_invoice(recurring_id);
}

// One row with an unreadable date makes the whole call throw, since from_stored refuses it.
std::vector<RecurringInvoice> RecurringService::get_all_recurring() {
  std::vector<RecurringInvoice> out;
  for (const auto& row : stores().templates->get_all_recurring_invoices()) {
    out.push_back(RecurringInvoice::from_stored(row));
  }
  return out;
}

std::optional<RecurringInvoice> RecurringService::get_recurring(std::int64_t recurring_id) {
  const auto row = stores().templates->get_recurring_invoice(recurring_id);
  if (!row) return std::nullopt;
  return RecurringInvoice::from_stored(*row);
}

std::vector<RecurringInvoice> RecurringService::get_due_for_generation(std::optional<Day> check_date) {
  std::vector<RecurringInvoice> out;
  // The store selects by comparing texts, so the day goes in as "YYYY-MM-DD". Without a given day
  // it is today in Madrid, not in the machine's own zone.
  const std::string day = iso_day(check_date.value_or(madrid_today()));
  for (const auto& row : stores().templates->get_due_recurring_invoices(day)) {
    out.push_back(RecurringInvoice::from_stored(row));
  }
  return out;
}

LocalDateTime RecurringService::calculate_next_date(const RecurringInvoice& recurring,
                                                    std::optional<LocalDateTime> from_date) {
  return recurring.calculate_next_date(from_date.value_or(now_madrid().local));
}

Day RecurringService::calculate_next_date(const RecurringInvoice& recurring, Day from_date) {
  return recurring.calculate_next_date(from_date);
}

// Issues one due row, nullopt meaning success. Customer, amount, rate and next date are settled
// first, without a number; then, under the issuing lock, the number is drawn, the parties are
// checked, and the invoice is built and stored. The caller must hold the recurring_generation
// lock, which is taken before the issuing lock; keep that order in new code, since the reverse
// could deadlock.
std::optional<RecurringFailure> RecurringService::generate_invoice(const StoredRecurringTemplate& row,
                                                                   const Json& issuer, const RecurringIssuing& issuing,
                                                                   Day today) {
  const RecurringInvoiceStores& s = stores();
  const Json id = row.id;
  const std::string& name = row.name;
  const auto customer = s.customers->get_customer(row.party_nif);
  if (!customer) return failure(id, name, "customer_not_found");
  const Json data = template_data_of(&row.template_data);
  // The line's text is the template's description, else its name, else a fixed phrase, so it does
  // not end up empty.
  std::string description = strip(row_text(data, "description"));
  if (description.empty()) description = strip(name);
  if (description.empty()) description = "Recurring invoice";
  const auto amount = template_amount(row_member(data, "amount"), false);
  if (!amount || *amount <= 0) return failure(id, name, "amount_invalid");
  const auto vat = template_vat_rate(row_member(data, "vat_rate"));
  if (!vat) return failure(id, name, "vat_rate_invalid");
  // Known before issuing: a template that could not move on would be issued again by
  // every later run.
  const auto next = run_next_date(Json(row.schedule_type), row.day_of_month, today);
  if (!next) return failure(id, name, "schedule_invalid");
  // Carries the due date as it was read, the day of the run and the date to move to. The first
  // lets the store notice that another run has already moved the template.
  const RecordStep record =
      occurrence_step(*s.templates, row.id, {row.next_generation_date, iso_day(today), iso_day(*next)});

  // Declared outside the block because the result is examined after the issuing lock is released.
  std::optional<Invoice> invoice;
  std::optional<IssueResult> issued;
  {
    // The drawn number stays free until the invoice is stored.
    std::unique_lock hold(issuing_lock());
    // The issuer's own numbering in the mode the invoice is issued in (unreadable settings
    // issue in local mode, as the issue itself reads them).
    bool test_records = false;
    try {
      test_records = settings::verifactu_mode(issuing.config) == "preproduction";
    } catch (const std::exception&) {
      test_records = false;
    }
    // Uses the same normalised tax number that the invoice will carry, so the number is drawn for
    // the issuer it is issued under.
    const NextInvoiceNumber number =
        s.numbering->get_next_invoice_number(std::nullopt, "F1", "", issuer_of(issuer).nif, test_records);
    if (const auto codes = invoice_codes(issuer, *customer, number); !codes.empty()) {
      return RecurringFailure{id, name, invoice_check_reason(codes), true, std::nullopt};
    }
    try {
      // An exception here and a non-finite amount both leave `invoice` empty and meet at the
      // "build_failed" return below; the exception's text goes to the log alone.
      invoice = invoice_of(issuer, *customer, description, *amount, *vat, number, today, issuing.config);
    } catch (const std::exception& e) {
      get_logger("services.recurring_service")->error("Invoice of template {} not built: {}", name, e.what());
    }
    if (!invoice) return RecurringFailure{id, name, "build_failed", true, std::nullopt};
    // The step travels with the call so that the template moves on in the transaction that stores
    // the invoice. Moved separately, a failure in between could leave an issued invoice whose
    // template is still due.
    issued.emplace(issuing.invoices.create_invoice(*invoice, issuing.system, issuing.language, true, true, record));
  }
  if (!*issued) return RecurringFailure{id, name, issue_refusal_reason(issued->code()), true, issued->message()};
  if (issuing.on_issued) {
    // The invoice is already stored, so an error in the callback is logged and not returned:
    // reported as a failure, it would make an issued invoice look unissued.
    try {
      const std::int64_t stored = issued->value().invoice_id;
      // An id that is not positive is passed on as none; the full number is passed in either case.
      issuing.on_issued(stored > 0 ? std::optional<std::int64_t>(stored) : std::nullopt, invoice->full_invoice_number(),
                        invoice->issuer ? invoice->issuer->nif : std::string());
    } catch (const std::exception& e) {
      // The run's answer names the invoice as well.
      get_logger("services.recurring_service")
          ->warn("Telling of invoice {} failed: {}", invoice->full_invoice_number(), e.what());
    }
  }
  return std::nullopt;
}

RecurringInvoiceRun RecurringService::generate_all_due(const RecurringIssuing& issuing,
                                                       std::optional<Day> today_given) {
  // One run at a time, whoever starts it; each occurrence is also claimed in its invoice's
  // own transaction (RecurringInvoiceStore::record_occurrence).
  std::lock_guard run(stores_.locks->recurring_generation);
  // Read after the lock is taken, so a run that waited past midnight works with the new day.
  const Day today = today_given.value_or(madrid_today());
  // Also read under the lock: a run that had to wait sees the dates the previous one moved and
  // does not pick up the same occurrences.
  const auto due = stores().templates->get_due_recurring_invoices(iso_day(today));
  RecurringInvoiceRun out;
  out.due = due.size();
  // Returns before the issuer is looked up, so no_issuer is reported only when something was due.
  if (due.empty()) return out;
  const auto issuer = resolve_default_issuer(issuing.config, issuing.issuers);
  if (!issuer) {
    out.no_issuer = true;
    return out;
  }
  for (const StoredRecurringTemplate& row : due) {
    if (auto failed = generate_invoice(row, *issuer, issuing, today)) {
      // A refused template does not hold up the others; its failure is recorded and the next row
      // is tried.
      out.failures.push_back(std::move(*failed));
      continue;
    }
    ++out.generated;
    try {
      // `row` was read before generation and still holds the old due date, which is the one to
      // count from. Reading it as a record can throw on a bad date, and by then the invoice is
      // issued, hence the surrounding try.
      if (Json entry = missed_entry(RecurringInvoice::from_stored(row), today); !entry.is_null()) {
        out.missed.push_back(std::move(entry));
      }
    } catch (const std::exception& e) {
      get_logger("services.recurring_service")->warn("counting missed periods failed: {}", e.what());
    }
  }
  return out;
}

TemplateInvoiceOutcome RecurringService::generate_invoice(const RecurringInvoice& recurring,
                                                          InvoiceIssuing& invoice_service,
                                                          const SystemInfo& system_info, const std::string& language,
                                                          std::optional<Day> today) {
  try {
    // issue_template leaves this lock to its callers, so both this method and the batch below take
    // it first. Inside the try, a failure to lock or to read the day also comes back as a refusal.
    std::lock_guard run(stores_.locks->recurring_generation);
    return issue_template(recurring, invoice_service, system_info, language, today.value_or(madrid_today()));
  } catch (const std::exception& e) {
    return {TemplateInvoiceRefusal::failed, std::string("Error generating invoice: ") + e.what()};
  }
}

GenerationRun RecurringService::generate_all_due(InvoiceIssuing& invoice_service, const SystemInfo& system_info,
                                                 const std::string& language, std::optional<Day> today_given) {
  std::lock_guard run(stores_.locks->recurring_generation);
  const Day today = today_given.value_or(madrid_today());
  GenerationRun out;
  // The list is complete before the first invoice is issued, so moving templates on does not
  // disturb the loop.
  for (const RecurringInvoice& recurring : get_due_for_generation(today)) {
    count_outcome(out, recurring, issue_template(recurring, invoice_service, system_info, language, today), today,
                  "services.recurring_service");
  }
  return out;
}

// The try covers the whole body, so a standard exception, such as one for malformed template data,
// becomes a `failed` outcome and a batch goes on to its next template.
TemplateInvoiceOutcome RecurringService::issue_template(const RecurringInvoice& recurring,
                                                        InvoiceIssuing& invoice_service, const SystemInfo& system_info,
                                                        const std::string& language, Day today) try {
  const auto customer = stores().customers->get_customer(recurring.party_nif);
  if (!customer) return {TemplateInvoiceRefusal::customer_not_found, "Customer not found: " + recurring.party_nif};
  std::optional<Invoice> invoice = template_invoice(recurring, *customer, today);
  // An empty result means no lines; data of the wrong kind throws instead and ends in the handler
  // below.
  if (!invoice) return {TemplateInvoiceRefusal::no_items, "No items in recurring template"};
  // Known before issuing: an invoice whose template could not move on would be issued
  // again by every later run.
  const Day next = recurring.calculate_next_date(today);
  const auto id = recurring.stored_id();
  // Without a row there is nothing to move on, so the template is refused before an invoice
  // exists.
  if (!id) throw InvalidValueError("the template is not stored");
  // The number is drawn inside this call, so the issuing lock is not taken here as it is in the
  // row-based generate_invoice, which draws its own.
  const IssueResult issued = invoice_service.create_numbered_invoice(
      *invoice, system_info, language,
      occurrence_step(*stores().templates, *id, {recurring.next_generation_date, iso_day(today), iso_day(next)}));
  if (!issued) return {TemplateInvoiceRefusal::not_issued, issued.message()};
  return TemplateInvoice{issued->invoice_id, issued->message};
} catch (const std::exception& e) {
  return {TemplateInvoiceRefusal::failed, std::string("Error generating invoice: ") + e.what()};
}

std::vector<StoredRecurringOccurrence> RecurringService::get_history(std::int64_t recurring_id) {
  return stores().templates->get_recurring_history(recurring_id);
}

}  // namespace nubelia
