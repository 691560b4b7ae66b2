#pragma once
// The forecast of recurring money: the next occurrence of every active recurring invoice
// (in) and spending (out), soonest first. Reads only; moves no schedule.
#include <memory>

#include "utils/json.h"

namespace nubelia {

class RecurringInvoiceStore;
class RecurringSpendingStore;

// Rows {direction, name, next_date, schedule_type, amount, source}; undated rows last, ties
// in store order (invoices by name, then spendings by name). A spending's amount is its
// template's total when present (whatever its value), else its base, else null. Store
// errors reach the caller.
Json get_recurring_forecast(const RecurringInvoiceStore& invoices, const RecurringSpendingStore& spendings);

// The same forecast over the two template stores it holds.
class RecurringForecast {
 public:
  // std::invalid_argument when a store is missing.
  RecurringForecast(std::shared_ptr<const RecurringInvoiceStore> invoices,
                    std::shared_ptr<const RecurringSpendingStore> spendings);

  Json rows() const { return get_recurring_forecast(*invoices_, *spendings_); }

 private:
  std::shared_ptr<const RecurringInvoiceStore> invoices_;
  std::shared_ptr<const RecurringSpendingStore> spendings_;
};

}  // namespace nubelia
