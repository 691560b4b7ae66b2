// Recurring spending templates and their generation.
#include "services/recurring/recurring_spending_service.h"

#include <cmath>
#include <stdexcept>

#include "config/tax_rates.h"
#include "models/spending.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nubelia {
namespace {

// The fallback stands in only for an absent key. A key stored as null comes back as null, so
// callers that can't use null have to test for it themselves.
Json value_or(const Json& data, const char* key, Json fallback) {
  auto it = data.find(key);
  return it == data.end() ? std::move(fallback) : *it;
}

// The days from issue to due date: 30 for a missing, null, false, zero or empty value.
long long due_days_of(const Json& data) {
  auto it = data.find("due_days");
  if (it == data.end() || it->is_null() || (it->is_boolean() && !it->get<bool>()) ||
      (it->is_number() && it->get<double>() == 0) || (it->is_string() && it->get<std::string>().empty())) {
    return 30;
  }
  // Only true gets here, since false already took the 30-day default; it counts as one day.
  if (it->is_boolean()) return 1;
  // The fraction is dropped toward zero: 15.9 gives 15, and 0.5 gives 0 days rather than 30,
  // because only an exact 0 takes the default above.
  if (it->is_number()) return static_cast<long long>(std::trunc(it->get<double>()));
  if (it->is_string()) {
    const std::string text = strip(it->get<std::string>());
    try {
      size_t used = 0;
      const long long days = std::stoll(text, &used);
      // The whole text has to be the number: "15" is accepted, while "15 days" stops after 2 of
      // its 7 characters and falls through to the throw. Text "0" gives 0 days, unlike the number
      // 0, which gives 30.
      if (used == text.size()) return days;
    } catch (const std::exception&) {
    }
  }
  throw InvalidValueError("due_days is not an integer: " + it->dump());
}

}  // namespace

// The checks read the members, because the parameters are already moved from by then.
RecurringSpendingService::RecurringSpendingService(std::shared_ptr<const RecurringSpendingStore> store,
                                                   std::shared_ptr<DataSetLocks> locks)
    : store_(std::move(store)), locks_(std::move(locks)) {
  if (!store_) throw std::invalid_argument("recurring spendings need their store");
  if (!locks_) throw std::invalid_argument("recurring spendings need the locks of their data set");
}

std::int64_t RecurringSpendingService::create_recurring(const RecurringSpending& recurring) {
  return store().save_recurring_spending(recurring.record());
}

bool RecurringSpendingService::update_recurring(const RecurringSpending& recurring) {
  // A template without a stored id has no row to rewrite, so the store isn't called.
  const auto id = recurring.stored_id();
  if (!id) return false;
  return store().update_recurring_spending(*id, recurring.record());
}

bool RecurringSpendingService::cancel_recurring(std::int64_t recurring_id) {
  return store().deactivate_recurring_spending(recurring_id);
}

bool RecurringSpendingService::delete_recurring(std::int64_t recurring_id) {
  return store().delete_recurring_spending(recurring_id);
}

std::vector<RecurringSpending> RecurringSpendingService::get_all_recurring() {
  std::vector<RecurringSpending> out;
  for (const auto& row : store().get_all_recurring_spendings()) out.push_back(RecurringSpending::from_stored(row));
  return out;
}

std::vector<StoredRecurringTemplate> RecurringSpendingService::template_rows() const {
  return store().get_all_recurring_spendings();
}

std::optional<RecurringSpending> RecurringSpendingService::get_recurring(std::int64_t recurring_id) {
  const auto row = store().get_recurring_spending(recurring_id);
  if (!row) return std::nullopt;
  return RecurringSpending::from_stored(*row);
}

std::vector<RecurringSpending> RecurringSpendingService::get_due_for_generation(std::optional<Day> check_date) {
  std::vector<RecurringSpending> out;
  // The day goes to the store as ISO text, and the store's row order is kept.
  for (const auto& row : store().get_due_recurring_spendings(iso_day(check_date.value_or(madrid_today())))) {
    out.push_back(RecurringSpending::from_stored(row));
  }
  return out;
}

LocalDateTime RecurringSpendingService::calculate_next_date(const RecurringSpending& recurring,
                                                            std::optional<LocalDateTime> from_date) {
  return recurring.calculate_next_date(from_date.value_or(now_madrid().local));
}

// Builds the spending's fields from the template data and reports trouble in two ways: an
// unreadable VAT rate sets `refusal` and returns null JSON, while template data of the wrong kind
// or a bad due_days throws. Callers must look at `refusal` before using the result.
Json RecurringSpendingService::spending_of(const RecurringSpending& recurring, Day day, std::string& refusal) {
  if (!recurring.template_data.is_null() && !recurring.template_data.is_object()) {
    throw InvalidValueError("template_data is not a dictionary");
  }
  const Json data = recurring.template_data.is_object() ? recurring.template_data : Json::object();
  const long long due_days = due_days_of(data);
  Json out = Json::object();
  out["supplier_nif"] = value_or(data, "supplier_nif", recurring.party_nif);
  out["supplier_name"] = value_or(data, "supplier_name", "");
  out["invoice_number"] = value_or(data, "invoice_number", "");
  out["concept"] = value_or(data, "concept", "");
  out["category"] = value_or(data, "category", "");
  out["base"] = value_or(data, "base", 0.0);
  // A rate given but unreadable refuses the occurrence: the spending would otherwise be
  // stored at the 21 % default with the wrong input VAT.
  Json vat = value_or(data, "vat_rate", kDefaultVatRate);
  // Null or blank text counts as not given and takes the default; "10,5" goes on to read_vat_rate
  // and is stored as the number 10.5.
  if (vat.is_null() || (vat.is_string() && strip(vat.get<std::string>()).empty())) {
    vat = kDefaultVatRate;
  } else if (const auto rate = read_vat_rate(vat)) {
    vat = *rate;
  } else {
    refusal = "vat_rate_invalid";
    return nullptr;
  }
  out["vat_rate"] = vat;
  out["irpf_rate"] = value_or(data, "irpf_rate", 0.0);
  out["currency"] = value_or(data, "currency", "EUR");
  out["issue_date"] = iso_day(day);
  // Adding on sys_days carries over month and year ends: 31 January 2025 plus 30 days is 2 March
  // 2025.
  out["due_date"] = iso_day(Day{date::sys_days{day} + date::days{due_days}});
  out["status"] = "pending";
  out["source"] = "recurring";
  out["notes"] = value_or(data, "notes", "Generated from: " + recurring.name);
  // These are copied only when the template fixes them, so an absent or null figure is left for
  // the Spending record to settle.
  for (const char* fixed : {"vat_amount", "irpf_amount", "total"}) {
    auto it = data.find(fixed);
    if (it != data.end() && !it->is_null()) out[fixed] = *it;
  }
  return out;
}

// Turns the template into a payload, the payload into a Spending, and checks the completed record
// before anything is written. It takes no lock itself; generate_all_due holds the lock around its
// calls.
GenerationOutcome RecurringSpendingService::generate_spending(const RecurringSpending& recurring,
                                                              std::optional<Day> from_date) {
  try {
    const Day day = from_date.value_or(madrid_today());
    std::string refusal;
    const Json payload = spending_of(recurring, day, refusal);
    if (!refusal.empty()) return {GenerationRefusal::template_refused, refusal};
    // The checks of a new spending, on the record as it completes itself.
    Spending record = Spending::from_dict(payload);
    const Json spending = record.to_dict();
    // Either a name or a NIF is enough; only a spending with both blank is refused.
    if (strip(spending.value("supplier_name", "")).empty() && strip(spending.value("supplier_nif", "")).empty()) {
      return {GenerationRefusal::supplier_required, "supplier_required"};
    }
    // One positive figure suffices: base 0 with total 50 passes, base 0 with total 0 doesn't.
    if (spending.value("base", 0.0) <= 0 && spending.value("total", 0.0) <= 0) {
      return {GenerationRefusal::amount_required, "amount_required"};
    }
    // No expense is stored with a figure past 12 whole digits, whichever road makes it.
    if (!record.amounts_fit()) return {GenerationRefusal::template_refused, "amount_out_of_range"};
    record.id.reset();
    // Computed before anything is stored, so an occurrence is never stored without its move.
    const Day next = recurring.calculate_next_date(day);
    const auto id = recurring.stored_id();
    // Caught below, so an unsaved template comes back as a `failed` outcome.
    if (!id) throw InvalidValueError("the template is not stored");
    // The store receives the date the template held when it was read, then the day generated, then
    // the next date. That next date is counted from the generation day, not from the date the
    // template was due.
    const std::int64_t spending_id =
        store().record_occurrence(record, *id, {recurring.next_generation_date, iso_day(day), iso_day(next)});
    return spending_id;
  } catch (const std::exception& e) {
    // Turning exceptions into an outcome lets generate_all_due count this template as failed and
    // go on to the next.
    return {GenerationRefusal::failed, std::string("Error generating spending: ") + e.what()};
  }
}

GenerationRun RecurringSpendingService::generate_all_due(std::optional<Day> check_date) {
  // Taken before the due list is read and held to the end, so another run on the same locks can't
  // read a template as due while this one is still moving it on.
  std::lock_guard run(locks_->recurring_generation);
  // Fixed once, so a run that passes midnight still uses one day for the due list, the issue dates
  // and the missed periods.
  const Day day = check_date.value_or(madrid_today());
  GenerationRun out;
  for (const RecurringSpending& recurring : get_due_for_generation(day)) {
    count_outcome(out, recurring, generate_spending(recurring, day), day, "services.recurring_spending_service");
  }
  return out;
}

}  // namespace nubelia
