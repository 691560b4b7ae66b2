#pragma once
// Recurring spending templates; unlike recurring invoices they keep no history.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/spending.h"
#include "services/storage/recurring_template_table.h"

namespace nubelia {

class RecurringSpendingStore {
 public:
  // The twelve columns in table order.
  static constexpr const char* kRecurringSpendingCols =
      "id, name, supplier_nif, schedule_type, custom_days, day_of_month, next_generation_date, "
      "last_generated_date, is_active, template_data, created_at, updated_at";

  explicit RecurringSpendingStore(Database db);

  // name, schedule_type and next_generation_date required; supplier_nif empty,
  // custom_days null, day_of_month 1, is_active 1, template_data {} when absent.
  std::int64_t save_recurring_spending(const RecurringTemplateRecord& recurring) const;
  bool update_recurring_spending(std::int64_t recurring_id, const RecurringTemplateRecord& recurring,
                                 RecurringRewrite rewrite = RecurringRewrite::whole) const;
  // The party's column is supplier_nif.
  std::optional<StoredRecurringTemplate> get_recurring_spending(std::int64_t recurring_id) const;
  std::vector<StoredRecurringTemplate> get_all_recurring_spendings() const;
  std::vector<StoredRecurringTemplate> get_due_recurring_spendings(const std::string& check_date) const;
  // A generated spending and its template's move together in one transaction: the new
  // spending's id, or OccurrenceTakenError (nothing stored) when another run moved it first.
  std::int64_t record_occurrence(const Spending& spending, std::int64_t recurring_id,
                                 const RecurringOccurrence& occurrence) const;
  // Cancels the template: inactive, kept. False when no row has the id.
  bool deactivate_recurring_spending(std::int64_t recurring_id) const;
  // The spendings made from it stay: they hold no reference to it.
  bool delete_recurring_spending(std::int64_t recurring_id) const;

 private:
  RecurringTemplateTable table_;
};

}  // namespace nubelia
