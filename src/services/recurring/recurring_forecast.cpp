// The recurring forecast.
#include "services/recurring/recurring_forecast.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "models/value_readers.h"
#include "services/storage/recurring_invoice_store.h"
#include "services/storage/recurring_spending_store.h"

namespace nubelia {
namespace {

using model_values::stored_text;

// Builds one forecast row. next_date passes through stored_text so that the sort in
// get_recurring_forecast can read it as a string in each row; a JSON null there would make that
// read throw.
Json row_of(const StoredRecurringTemplate& recurring, const char* direction, Json amount, const char* source) {
  return Json{{"direction", direction},
              {"name", recurring.name},
              {"next_date", stored_text(recurring.next_generation_date)},
              {"schedule_type", recurring.schedule_type},
              {"amount", std::move(amount)},
              {"source", source}};
}

}  // namespace

Json get_recurring_forecast(const RecurringInvoiceStore& invoices, const RecurringSpendingStore& spendings) {
  std::vector<Json> rows;
  for (const auto& recurring : invoices.get_all_recurring_invoices()) {
    // An invoice row carries a null amount: nothing is worked out from its template data here.
    if (recurring.is_active) rows.push_back(row_of(recurring, "in", nullptr, "recurring_invoice"));
  }
  for (const auto& recurring : spendings.get_all_recurring_spendings()) {
    if (!recurring.is_active) continue;
    // Template data that is not an object is swapped for an empty one, so the key lookups below
    // find nothing and the amount ends as null.
    const Json data = recurring.template_data.is_object() ? recurring.template_data : Json::object();
    // The test is for the key, not its value: {"total": null, "base": 50} gives null, not 50.
    Json amount = data.contains("total") ? data["total"] : data.contains("base") ? data["base"] : Json(nullptr);
    rows.push_back(row_of(recurring, "out", std::move(amount), "recurring_spending"));
  }
  const auto key = [](const Json& row) {
    const std::string next = row["next_date"].get<std::string>();
    return next.empty() ? std::string("9999-99-99") : next;
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) { return key(a) < key(b); });
  Json out = Json::array();
  for (auto& row : rows) out.push_back(std::move(row));
  return out;
}

RecurringForecast::RecurringForecast(std::shared_ptr<const RecurringInvoiceStore> invoices,
                                     std::shared_ptr<const RecurringSpendingStore> spendings)
    : invoices_(std::move(invoices)), spendings_(std::move(spendings)) {
  // Checked once here because rows() dereferences both pointers without a test.
  if (!invoices_ || !spendings_) throw std::invalid_argument("RecurringForecast needs both template stores");
}

}  // namespace nubelia
