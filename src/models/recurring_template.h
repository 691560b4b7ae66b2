#pragma once
// A recurring template as its table keeps it, whether it issues invoices to a customer or
// books expenses of a supplier.
#include <optional>
#include <string>

#include "utils/json.h"

namespace nubelia {

struct RecurringTemplateRecord {
  std::string name;
  std::string party_nif;  // the customer's or the supplier's tax number
  std::string schedule_type = "monthly";
  // Kept as they were given, so that a template written by an older version reads back
  // the same: null or a list of days; a day number (or the text a page sent).
  Json custom_days;
  Json day_of_month = 1;
  // "YYYY-MM-DD"; a recurring spending may also hold the empty text (due on any day).
  Json next_generation_date;
  std::optional<std::string> last_generated_date;  // "YYYY-MM-DD"
  bool is_active = true;
  Json template_data = Json::object();

  friend bool operator==(const RecurringTemplateRecord&, const RecurringTemplateRecord&) = default;
};

// Which columns a rewrite of a stored template writes: all of them, or those the template
// form edits (name, party, schedule type, day, next date, flag and data), leaving the
// custom days and the last generated date as stored.
enum class RecurringRewrite { whole, form_fields };

}  // namespace nubelia
