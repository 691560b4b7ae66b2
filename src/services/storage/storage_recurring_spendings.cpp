// The recurring_spendings table.
#include "services/storage/recurring_spending_store.h"

namespace nubelia {

RecurringSpendingStore::RecurringSpendingStore(Database db)
    : table_(std::move(db),
             {"recurring_spendings", "supplier_nif", false, false, "services.storage.recurring_spendings"}) {}

std::int64_t RecurringSpendingStore::save_recurring_spending(const Json& recurring) const {
  return table_.save(recurring);
}

bool RecurringSpendingStore::update_recurring_spending(std::int64_t recurring_id, const Json& updates) const {
  return table_.update(recurring_id, updates);
}

std::optional<Json> RecurringSpendingStore::get_recurring_spending(std::int64_t recurring_id) const {
  return table_.get(recurring_id);
}

std::vector<Json> RecurringSpendingStore::get_all_recurring_spendings() const { return table_.get_all(); }

std::vector<Json> RecurringSpendingStore::get_due_recurring_spendings(const std::string& check_date) const {
  return table_.get_due(check_date);
}

bool RecurringSpendingStore::delete_recurring_spending(std::int64_t recurring_id) const {
  return table_.database().in_transaction([&](SQLite::Database& db) { return table_.remove(recurring_id, db); });
}

}  // namespace nubelia
