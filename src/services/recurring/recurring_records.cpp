// Reading and writing the recurring template records.
#include "services/recurring/recurring_records.h"

#include "models/value_readers.h"

namespace nubelia {
namespace {

using model_values::stored_text;

// Returns the text unchanged once it parses as a real date; the key serves the error message
// alone.
std::string checked_day(const std::string& text, const char* key) {
  if (!parse_iso_day(text)) throw InvalidValueError(std::string(key) + " is not a YYYY-MM-DD date: " + text);
  return text;
}

// next_generation_date as read: a text must be a day, but the empty one where allowed.
Json next_date_of(const Json& value, bool empty_next_allowed) {
  // Without empty_next_allowed the empty text goes to checked_day too, which throws because it is
  // not ten characters long. Values that are not text skip the check and are returned as they
  // came.
  if (value.is_string() && !(empty_next_allowed && value.get<std::string>().empty())) {
    return checked_day(value.get<std::string>(), "next_generation_date");
  }
  return value;
}

// last_generated_date as read: a non-empty text must be a day; anything else is none.
std::optional<std::string> last_date_of(const Json& value) {
  // A number or other non-text value is dropped here rather than refused, so the field ends up
  // either absent or a valid date.
  if (!value.is_string() || value.get<std::string>().empty()) return std::nullopt;
  return checked_day(value.get<std::string>(), "last_generated_date");
}

// Reduces the raw is_active value to a flag for write() and record(); the template itself keeps
// whatever JSON it was given. Numbers are compared as doubles, so 0.0 is false and 2 is true.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

}  // namespace

// A floating-point 1.0 is no id here, and 0 stands for a template without a row. RecurringService
// relies on this before it updates or issues from a template.
std::optional<std::int64_t> RecurringTemplate::stored_id() const {
  if (!id.is_number_integer() || id.get<std::int64_t>() == 0) return std::nullopt;
  return id.get<std::int64_t>();
}

// The dictionary form differs between the two kinds only in the party's key and in whether an
// empty next date may stand, so both arrive as parameters and one body serves both.
RecurringTemplate RecurringTemplate::read(const Json& d, const char* party_key, bool empty_next_allowed) {
  if (!d.is_object()) throw InvalidValueError("a recurring template must be a dictionary");
  RecurringTemplate t;
  if (auto v = model_values::find(d, "id")) t.id = *v;
  if (auto v = model_values::find(d, "name")) t.name = stored_text(*v);
  if (auto v = model_values::find(d, party_key)) t.party_nif = stored_text(*v);
  if (auto v = model_values::find(d, "schedule_type")) t.schedule_type = stored_text(*v);
  if (auto v = model_values::find(d, "custom_days")) t.custom_days = *v;
  if (auto v = model_values::find(d, "day_of_month")) t.day_of_month = *v;
  // A bad date throws from here, and since the template is still a local, the caller gets no
  // half-read one.
  if (auto v = model_values::find(d, "next_generation_date"))
    t.next_generation_date = next_date_of(*v, empty_next_allowed);
  if (auto v = model_values::find(d, "last_generated_date")) t.last_generated_date = last_date_of(*v);
  if (auto v = model_values::find(d, "is_active")) t.is_active = *v;
  if (auto v = model_values::find(d, "template_data")) t.template_data = *v;
  if (auto v = model_values::find(d, "created_at")) t.created_at = *v;
  if (auto v = model_values::find(d, "updated_at")) t.updated_at = *v;
  return t;
}

// Stored dates are checked again on the way out of the table. A row whose date does not parse
// therefore throws, and a loop over from_stored, such as RecurringService::get_all_recurring,
// passes that on instead of returning a list.
RecurringTemplate RecurringTemplate::read(const StoredRecurringTemplate& row, bool empty_next_allowed) {
  RecurringTemplate t;
  t.id = row.id;
  t.name = row.name;
  t.party_nif = row.party_nif;
  t.schedule_type = row.schedule_type;
  t.custom_days = row.custom_days;
  t.day_of_month = row.day_of_month;
  t.next_generation_date = next_date_of(row.next_generation_date, empty_next_allowed);
  t.last_generated_date = last_date_of(row.last_generated_date);
  t.is_active = row.is_active;
  t.template_data = row.template_data;
  t.created_at = row.created_at;
  t.updated_at = row.updated_at;
  return t;
}

// The timestamps are read but not written back: created_at and updated_at have no key in this
// form.
Json RecurringTemplate::write(const char* party_key) const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out[party_key] = party_nif;
  out["schedule_type"] = schedule_type;
  out["custom_days"] = custom_days;
  out["day_of_month"] = day_of_month;
  out["next_generation_date"] = next_generation_date;
  // A template that has not generated yet still gets the key, with null as its value.
  out["last_generated_date"] = last_generated_date ? Json(*last_generated_date) : Json(nullptr);
  out["is_active"] = truthy(is_active) ? 1 : 0;
  out["template_data"] = template_data;
  return out;
}

// Leaves out the id and the timestamps. Whoever updates a row has to pass its id alongside, taken
// from stored_id().
RecurringTemplateRecord RecurringTemplate::record() const {
  return {.name = name,
          .party_nif = party_nif,
          .schedule_type = schedule_type,
          .custom_days = custom_days,
          .day_of_month = day_of_month,
          .next_generation_date = next_generation_date,
          .last_generated_date = last_generated_date,
          .is_active = truthy(is_active),
          .template_data = template_data};
}

// read() returns the base type, so its result is assigned to the base part of the object. That
// fills it completely because the derived class adds no fields of its own; a field added there
// would keep its default.
RecurringInvoice RecurringInvoice::from_dict(const Json& d) {
  RecurringInvoice r;
  static_cast<RecurringTemplate&>(r) = read(d, "customer_nif", false);
  return r;
}

// The false refuses an empty next date even when it comes from the table.
RecurringInvoice RecurringInvoice::from_stored(const StoredRecurringTemplate& row) {
  RecurringInvoice r;
  static_cast<RecurringTemplate&>(r) = read(row, false);
  return r;
}

// A spending row may hold an empty next date, so true lets it through where an invoice row would
// throw.
RecurringSpending RecurringSpending::from_stored(const StoredRecurringTemplate& row) {
  RecurringSpending r;
  static_cast<RecurringTemplate&>(r) = read(row, true);
  return r;
}

RecurringSpending RecurringSpending::from_dict(const Json& d) {
  RecurringSpending r;
  static_cast<RecurringTemplate&>(r) = read(d, "supplier_nif", true);
  return r;
}

}  // namespace nubelia
