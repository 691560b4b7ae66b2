/*
 * Turns the JSON of a submitted recurring-invoice form into a template record, or into a refusal
 * carrying one code. The fields are checked in a fixed order and the first fault ends the reading,
 * so a later check can count on the earlier ones: the first due date, for instance, is computed
 * from a schedule and a day already known to be in range. Blank optional fields take defaults on
 * the way. The helpers that look inside the template data are shared with the recurring service,
 * so both read a VAT rate alike.
 */
#include "services/recurring/recurring_form_reader.h"

#include <exception>
#include <string>

#include "config/secure_config.h"
#include "models/form_values.h"
#include "models/record_limits.h"
#include "models/value_readers.h"
#include "services/recurring/recurring_service.h"
#include "utils/text.h"

namespace nubelia {
namespace {

using form_values::member_text;

// The code goes in twice, as the single entry of the fault's code list and as the refusal's text.
Outcome<RecurringTemplateForm, FormRefusal> refused(const char* code) {
  return {FormRefusal(FormFault::invalid_fields, {code}), code};
}

}  // namespace

Outcome<RecurringTemplateForm, FormRefusal> read_recurring_form(const Json& sent, Day today) {
  const Json data = form_values::form(sent);
  const std::string name = member_text(data, "name");
  if (name.empty()) return refused("name_required");
  const std::string nif = member_text(data, "customer_nif");
  if (nif.empty()) return refused("customer_required");
  std::string schedule = to_lower_ascii(member_text(data, "schedule_type"));
  if (schedule.empty()) schedule = "monthly";
  if (schedule != "monthly" && schedule != "quarterly" && schedule != "yearly") return refused("schedule_invalid");
  std::int64_t day = 1;
  // A null or empty day leaves the default of 1, while a 0 counts as given and is refused by the
  // range check below.
  if (const Json* given = row_member(data, "day_of_month"); !missing_or_empty(given) || (given && given->is_number())) {
    try {
      // An unreadable day becomes a refusal here, unlike an unreadable id further down, whose
      // exception reaches the caller.
      day = form_values::whole(*given);
    } catch (const std::exception&) {
      return refused("day_invalid");
    }
  }
  if (day < 1 || day > 31) return refused("day_invalid");
  const Json template_data = template_data_of(row_member(data, "template_data"));
  const Json* given_amount = row_member(template_data, "amount");
  const auto amount = given_amount ? form_values::decimal(*given_amount) : std::nullopt;
  if (!amount || *amount <= 0) return refused("amount_invalid");
  const auto vat = template_vat_rate(row_member(template_data, "vat_rate"));
  if (!vat) return refused("vat_rate_invalid");
  // A template issues from today on, so its rate is one in force today.
  if (!vat_rate_in_force(*vat, today)) return refused("invalid_vat_rate");
  if (!record_amount_fits(*amount)) return refused("amount_out_of_range");

  std::string next = member_text(data, "next_generation_date");
  // Due templates are selected by comparing this text with the day's: another form would
  // fall due on the wrong day, or never.
  if (!next.empty() && !parse_iso_day(next)) return refused("date_invalid");
  // The day fits an int, having passed the 1 to 31 check, and the schedule is one of the three
  // pinned kinds by now.
  if (next.empty()) next = iso_day(first_generation_date(schedule, static_cast<int>(day), today));
  const Json* active = row_member(data, "is_active");
  RecurringTemplateForm form;
  form.record = {
      .name = name,
      .party_nif = nif,
      .schedule_type = schedule,
      .day_of_month = day,
      .next_generation_date = next,
      .is_active = active == nullptr || truth_value(*active),
      .template_data = {
          {"description", member_text(template_data, "description")}, {"amount", *amount}, {"vat_rate", *vat}}};
  // An id that is missing or counts as false leaves form.id empty, which marks the form as a new
  // template.
  if (const Json* id = row_member(data, "id"); id != nullptr && truth_value(*id)) {
    form.id = form_values::whole(*id);
  }
  return form;
}

}  // namespace nubelia
