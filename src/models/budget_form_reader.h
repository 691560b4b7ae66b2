#pragma once
// The quote (budget) form as the page sends it, read into the budget in one pass. The
// checks run in the order the fields are read, so a form with several faults is refused
// for the first. A value of the wrong kind where a text or a number belongs, or a line that
// is no record, throws InvalidValueError, which the page answers as a failure (not as a
// refusal). Stores, writes and logs nothing.
#include <cstdint>
#include <optional>

#include <date/date.h>

#include "models/budget.h"
#include "models/invoice_form_reader.h"

namespace nubelia {

struct BudgetForm {
  // The number is left empty when the form gives none: the next one of its series is the
  // book's to give.
  Budget budget;
  // The budget an edit names; nullopt for a new one (not given, or 0).
  std::optional<std::int64_t> id;
};

// A refusal is FormFault::invalid_fields with one code, the page's reason, in this order:
// "customer_required", a name fault ("name_too_long", "name_control_character"),
// "items_required", "invalid_nif", "invalid_email", "items_required" (a line's figure that
// cannot be read, or a line of no units), "invalid_vat_rate" (not in force on `today`: a
// quote is invoiced from today on), "amount_out_of_range", "invalid_irpf_rate",
// "invalid_id". Its text says what was wrong.
Outcome<BudgetForm, FormRefusal> read_budget_form(const Json& form, const date::year_month_day& today);

// A date of the budget form: "2026-03-09", "9/3/2026", "2026-03-09T10:00:00" or any ISO
// 8601 date-time; nullopt for an empty value or a text none of them reads.
std::optional<DateTime> read_budget_date(const Json& raw);

}  // namespace nubelia
