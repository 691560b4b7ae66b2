#pragma once
// The forecast of recurring money: the next occurrence of every active recurring invoice
// (in) and spending (out), soonest first. Reads only; moves no schedule.
#include "services/storage/recurring_invoice_store.h"
#include "services/storage/recurring_spending_store.h"
#include "utils/json.h"

namespace nubelia {

// Rows {direction, name, next_date, schedule_type, amount, source}; undated rows last, ties
// in store order (invoices by name, then spendings by name). A spending's amount is its
// template's total when present (whatever its value), else its base, else null. Store
// errors reach the caller.
Json get_recurring_forecast(const RecurringInvoiceStore& invoices, const RecurringSpendingStore& spendings);

}  // namespace nubelia
