#pragma once
// Recurring invoice templates and the log of the invoices issued from each.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/record_transaction.h"
#include "services/storage/recurring_template_table.h"

namespace nubelia {

// One invoice issued from a template, with what its invoice row says of it: the number,
// the total and AEAT's status, none of them when the invoice row is gone. The time stamp
// and the total come as the rows hold them.
struct StoredRecurringOccurrence {
  std::int64_t id = 0;
  Json invoice_id;
  Json generated_at;
  std::optional<std::string> invoice_number;
  Json total_amount;
  std::optional<std::string> aeat_status;

  // id, invoice_id, generated_at, invoice_number, total_amount, aeat_status.
  Json to_dict() const;
};

class RecurringInvoiceStore {
 public:
  explicit RecurringInvoiceStore(Database db);

  // name, customer_nif, schedule_type, next_generation_date and template_data required;
  // custom_days null, day_of_month 1, is_active 1 when absent. The new id.
  std::int64_t save_recurring_invoice(const RecurringTemplateRecord& recurring) const;
  bool update_recurring_invoice(std::int64_t recurring_id, const RecurringTemplateRecord& recurring,
                                RecurringRewrite rewrite = RecurringRewrite::whole) const;
  std::optional<StoredRecurringTemplate> get_recurring_invoice(std::int64_t recurring_id) const;
  std::vector<StoredRecurringTemplate> get_all_recurring_invoices() const;
  std::vector<StoredRecurringTemplate> get_due_recurring_invoices(const std::string& check_date) const;
  // Soft delete: inactive, history kept.
  bool deactivate_recurring_invoice(std::int64_t recurring_id) const;
  // The template and its history together; the issued invoices stay.
  bool delete_recurring_invoice(std::int64_t recurring_id) const;
  // The new history row's id; neither id is looked up.
  std::int64_t record_recurring_generation(std::int64_t recurring_id, std::int64_t invoice_id) const;
  // The occurrence the invoice of `tx` was issued for, inside the invoice's transaction:
  // the template moves on (RecurringTemplateTable::advance) and the history row is written.
  void record_occurrence(const RecordTransaction& tx, std::int64_t recurring_id,
                         const RecurringOccurrence& occurrence) const;
  // Newest first.
  std::vector<StoredRecurringOccurrence> get_recurring_history(std::int64_t recurring_id) const;

 private:
  RecurringTemplateTable table_;
};

}  // namespace nubelia
