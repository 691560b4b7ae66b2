// Recurring invoice templates and their generation.
#include "services/recurring/recurring_service.h"

#include "services/invoicing/invoice_service.h"
#include "utils/logging.h"
#include "utils/numbers.h"

namespace nubelia {
namespace {

const Json& block(const Json& data, const char* key, const Json& fallback) {
  auto it = data.find(key);
  if (it == data.end()) return fallback;
  if (!it->is_object() && !(std::string(key) == "items" && it->is_array())) {
    throw InvalidValueError(std::string("template_data.") + key + " has the wrong form: " + it->dump());
  }
  return *it;
}

std::string text_at(const Json& data, const char* key, const std::string& fallback = {}) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A number of a template line: a JSON number, or text holding one.
double number_at(const Json& line, const char* key, double fallback) {
  auto it = line.find(key);
  if (it == line.end()) return fallback;
  if (const auto value = read_vat_rate(*it)) return *value;
  throw InvalidValueError(std::string(key) + " is not a number: " + it->dump());
}

InvoiceItem item_of(const Json& line) {
  if (!line.is_object()) throw InvalidValueError("a template line must be a dictionary: " + line.dump());
  InvoiceItem item;
  item.description = text_at(line, "description");
  item.quantity = number_at(line, "quantity", 1);
  item.unit_price = number_at(line, "unit_price", 0);
  item.vat_rate = number_at(line, "vat_rate", 21);
  item.regime_code = text_at(line, "regime_code", "01");
  item.operation_type = text_at(line, "operation_type", "S1");
  return item;
}

DateTime midnight_of(Day day) { return DateTime(LocalDateTime{date::local_days{day}}); }

}  // namespace

std::mutex& recurring_generation_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<double> read_vat_rate(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_number(value.get<std::string>());
  return std::nullopt;
}

Json missed_entry(const RecurringTemplate& recurring, Day today) {
  if (!recurring.next_generation_date.is_string()) return nullptr;
  const auto due = parse_iso_day(recurring.next_generation_date.get<std::string>());
  if (!due) return nullptr;
  const int missed = missed_occurrences(recurring.rule(), *due, today);
  if (missed == 0) return nullptr;
  return Json{{"id", recurring.id}, {"name", recurring.name}, {"due_since", iso_day(*due)}, {"missed", missed}};
}

void count_outcome(GenerationRun& run, const RecurringTemplate& recurring, const GenerationOutcome& outcome, Day today,
                   const char* logger_name) {
  if (!outcome.success) {
    ++run.failed;
    run.errors.push_back(recurring.name + ": " + outcome.message);
    return;
  }
  ++run.generated;
  try {
    if (Json missed = missed_entry(recurring, today); !missed.is_null()) {
      get_logger(logger_name)->warn("Template {} generated late, periods missed: {}", recurring.name, missed.dump());
      run.missed.push_back(std::move(missed));
    }
  } catch (const std::exception& e) {
    get_logger(logger_name)->warn("Missed periods of template {} not counted: {}", recurring.name, e.what());
  }
}

RecurringInvoiceStores RecurringInvoiceStores::of(const std::shared_ptr<const StorageService>& storage) {
  return {share_store(storage, &StorageService::recurring_invoices), share_store(storage, &StorageService::customers),
          share_store(storage, &StorageService::numbering)};
}

RecurringService::RecurringService(RecurringInvoiceStores stores) : stores_(std::move(stores)) {}

const RecurringInvoiceStores& RecurringService::stores() {
  std::lock_guard guard(stores_mutex_);
  if (!stores_.templates) stores_ = RecurringInvoiceStores::of(std::make_shared<const StorageService>());
  return stores_;
}

std::int64_t RecurringService::create_recurring(const RecurringInvoice& recurring) {
  return stores().templates->save_recurring_invoice(recurring.to_dict());
}

bool RecurringService::update_recurring(const RecurringInvoice& recurring) {
  const auto id = recurring.stored_id();
  if (!id) return false;
  Json updates = recurring.to_dict();
  updates.erase("id");
  return stores().templates->update_recurring_invoice(*id, updates);
}

bool RecurringService::cancel_recurring(std::int64_t recurring_id) {
  return stores().templates->deactivate_recurring_invoice(recurring_id);
}

std::vector<RecurringInvoice> RecurringService::get_all_recurring() {
  std::vector<RecurringInvoice> out;
  for (const auto& row : stores().templates->get_all_recurring_invoices())
    out.push_back(RecurringInvoice::from_dict(row));
  return out;
}

std::optional<RecurringInvoice> RecurringService::get_recurring(std::int64_t recurring_id) {
  const auto row = stores().templates->get_recurring_invoice(recurring_id);
  if (!row) return std::nullopt;
  return RecurringInvoice::from_dict(*row);
}

std::vector<RecurringInvoice> RecurringService::get_due_for_generation(std::optional<Day> check_date) {
  std::vector<RecurringInvoice> out;
  const std::string day = iso_day(check_date.value_or(madrid_today()));
  for (const auto& row : stores().templates->get_due_recurring_invoices(day)) {
    out.push_back(RecurringInvoice::from_dict(row));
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

GenerationOutcome RecurringService::generate_invoice(const RecurringInvoice& recurring, InvoiceService& invoice_service,
                                                     const SystemInfo& system_info, const std::string& language,
                                                     std::optional<Day> today_given) {
  try {
    const Day today = today_given.value_or(madrid_today());
    const RecurringInvoiceStores& s = stores();
    const auto customer = s.customers->get_customer(recurring.party_nif);
    if (!customer) return {false, "Customer not found: " + recurring.party_nif, std::nullopt};

    const Json data = recurring.template_data.is_object() ? recurring.template_data : Json::object();
    if (!recurring.template_data.is_object() && !recurring.template_data.is_null()) {
      throw InvalidValueError("template_data is not a dictionary");
    }
    const Json empty = Json::object();
    const Json& issuer_block = block(data, "issuer", empty);
    Issuer issuer;
    issuer.name = text_at(issuer_block, "name");
    issuer.address = text_at(issuer_block, "address");
    issuer.nif = text_at(issuer_block, "nif");
    issuer.email = text_at(issuer_block, "email");
    issuer.phone = text_at(issuer_block, "phone");
    Recipient recipient;
    recipient.name = text_at(*customer, "name");
    recipient.nif = text_at(*customer, "nif");
    recipient.address = text_at(*customer, "address");
    recipient.email = text_at(*customer, "email");
    recipient.phone = text_at(*customer, "phone");
    std::vector<InvoiceItem> items;
    const Json no_lines = Json::array();
    for (const Json& line : block(data, "items", no_lines)) items.push_back(item_of(line));
    if (items.empty()) return {false, "No items in recurring template", std::nullopt};
    const Json& bank = block(data, "banking", empty);
    BankingInfo banking;
    banking.bank_name = text_at(bank, "bank_name");
    banking.iban = text_at(bank, "iban");
    banking.swift = text_at(bank, "swift");

    // The next date is known before anything is issued: an occurrence whose template could
    // not move on afterwards would be issued again by every later run.
    const Day next = recurring.calculate_next_date(today);
    const auto id = recurring.stored_id();
    if (!id) throw InvalidValueError("the template is not stored");

    InvoiceFields f;
    f.invoice_type = text_at(data, "invoice_type", "F1");
    f.issue_date = midnight_of(today);
    f.due_date = midnight_of(Day{date::sys_days{today} + date::days{30}});
    f.issuer = issuer;
    f.recipient = recipient;
    f.items = std::move(items);
    f.banking = banking;
    f.payment_type = text_at(data, "payment_type", "01");
    f.description = text_at(data, "description", "Generated from: " + recurring.name);
    const RecurringOccurrence occurrence{recurring.next_generation_date, iso_day(today), iso_day(next)};
    const auto& templates = s.templates;
    const RecordStep record = [&](SQLite::Database& db, std::int64_t invoice_id) {
      templates->record_occurrence(db, *id, invoice_id, occurrence);
    };

    // The drawn number stays free until the invoice is stored: issuing is held meanwhile.
    std::unique_lock issuing(issuing_lock());
    const NextInvoiceNumber number = s.numbering->get_next_invoice_number(
        static_cast<int>(today.year()), f.invoice_type, text_at(data, "invoice_series"));
    f.invoice_series = number.series;
    f.invoice_number = number.number;
    Invoice invoice(std::move(f));
    const IssueResult issued = invoice_service.create_invoice(invoice, system_info, language, true, true, record);
    if (!issued.success) return {false, issued.message, std::nullopt};
    return {true, issued.message, issued.invoice_id};
  } catch (const std::exception& e) {
    return {false, std::string("Error generating invoice: ") + e.what(), std::nullopt};
  }
}

GenerationRun RecurringService::generate_all_due(InvoiceService& invoice_service, const SystemInfo& system_info,
                                                 const std::string& language, std::optional<Day> today_given) {
  std::lock_guard run(recurring_generation_lock());
  const Day today = today_given.value_or(madrid_today());
  GenerationRun out;
  for (const RecurringInvoice& recurring : get_due_for_generation(today)) {
    count_outcome(out, recurring, generate_invoice(recurring, invoice_service, system_info, language, today), today,
                  "services.recurring_service");
  }
  return out;
}

std::vector<Json> RecurringService::get_history(std::int64_t recurring_id) {
  return stores().templates->get_recurring_history(recurring_id);
}

}  // namespace nubelia
