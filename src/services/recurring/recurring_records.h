#pragma once
// The recurring templates as records: a recurring invoice names its customer, a recurring
// spending its supplier; both carry the same schedule fields and a template_data map.
#include <cstdint>
#include <optional>
#include <string>

#include "services/recurring/recurring_schedule.h"
#include "services/storage/recurring_template_table.h"
#include "utils/json.h"

namespace nubelia {

struct RecurringTemplate {
  Json id;  // the row id; null for a template not yet stored
  std::string name;
  std::string party_nif;  // customer_nif or supplier_nif
  std::string schedule_type = "monthly";
  Json custom_days;
  Json day_of_month = 1;
  // "YYYY-MM-DD", or null; a recurring spending may also hold the empty text.
  Json next_generation_date;
  std::optional<std::string> last_generated_date;  // "YYYY-MM-DD"
  Json is_active = true;
  Json template_data = Json::object();
  Json created_at;
  Json updated_at;

  ScheduleRule rule() const { return {schedule_type, custom_days, day_of_month}; }
  // The row id when it is a whole number other than 0.
  std::optional<std::int64_t> stored_id() const;
  Day calculate_next_date(Day from) const { return nubelia::calculate_next_date(rule(), from); }
  LocalDateTime calculate_next_date(LocalDateTime from) const { return nubelia::calculate_next_date(rule(), from); }

 protected:
  // Missing keys take the defaults; present ones come as they are, but the two dates,
  // which must read as "YYYY-MM-DD" (InvalidValueError otherwise).
  static RecurringTemplate read(const Json& d, const char* party_key, bool empty_next_allowed);
  // The same of a stored row, every column present.
  static RecurringTemplate read(const StoredRecurringTemplate& row, bool empty_next_allowed);
  // The ten keys of the dictionary form, in order; is_active as 1 or 0.
  Json write(const char* party_key) const;

 public:
  // The template as its table stores it.
  RecurringTemplateRecord record() const;
};

class RecurringInvoice : public RecurringTemplate {
 public:
  // The empty text as next_generation_date is refused.
  static RecurringInvoice from_dict(const Json& d);
  static RecurringInvoice from_stored(const StoredRecurringTemplate& row);
  Json to_dict() const { return write("customer_nif"); }
};

class RecurringSpending : public RecurringTemplate {
 public:
  // The empty text as next_generation_date is kept (and due on any day).
  static RecurringSpending from_dict(const Json& d);
  static RecurringSpending from_stored(const StoredRecurringTemplate& row);
  Json to_dict() const { return write("supplier_nif"); }
};

}  // namespace nubelia
