#pragma once
// The recurring-invoice form as the page sends it, read in one pass into the template row
// the recurring service stores: each field is read once, checked, and written to the row.
#include <cstdint>
#include <optional>

#include "models/invoice_form_reader.h"
#include "models/recurring_template.h"
#include "services/recurring/recurring_schedule.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

// A template form read: the row to store (name, customer_nif, schedule_type,
// day_of_month, is_active, next_generation_date, template_data {description, amount,
// vat_rate}) and the id of the template it rewrites, none for a new one.
struct RecurringTemplateForm {
  RecurringTemplateRecord record;
  std::optional<std::int64_t> id;
  bool operator==(const RecurringTemplateForm&) const = default;
};

// Reads the form, `today` being the day a template first falls due from and its VAT rate
// must be in force on. The first fault refuses it, as FormFault::invalid_fields naming one
// code, checked in this order: "name_required", "customer_required", "schedule_invalid",
// "day_invalid", "amount_invalid", "vat_rate_invalid", "invalid_vat_rate",
// "amount_out_of_range", "date_invalid"; the refusal's text is the code. A form, a text
// field, the template data or the id of the wrong kind throws InvalidValueError. Stores,
// writes and logs nothing.
Outcome<RecurringTemplateForm, FormRefusal> read_recurring_form(const Json& sent, Day today);

}  // namespace nubelia
