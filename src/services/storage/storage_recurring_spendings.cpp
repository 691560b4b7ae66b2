// The recurring_spendings table.
#include "services/storage/recurring_spending_store.h"
#include "services/storage/store_error.h"

#include "services/storage/spending_store.h"

namespace nubelia {

// Gives spendings their recurring templates by handing each call to a shared template table set up
// here with its table name, party column and logger name. Reads and simple writes go straight
// through, with SQLite errors rethrown as StoreError. Deleting a template and recording an
// occurrence instead open the transaction here and pass its connection down, because the table
// methods they call work on a connection they are given.
RecurringSpendingStore::RecurringSpendingStore(Database db)
    : table_(std::move(db), {"recurring_spendings", "supplier_nif", "services.storage.recurring_spendings"}) {}

std::int64_t RecurringSpendingStore::save_recurring_spending(const RecurringTemplateRecord& recurring) const try {
  return table_.save(recurring);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool RecurringSpendingStore::update_recurring_spending(std::int64_t recurring_id,
                                                       const RecurringTemplateRecord& recurring,
                                                       RecurringRewrite rewrite) const try {
  return table_.update(recurring_id, recurring, rewrite);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<StoredRecurringTemplate> RecurringSpendingStore::get_recurring_spending(std::int64_t recurring_id) const
    try {
  return table_.get(recurring_id);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<StoredRecurringTemplate> RecurringSpendingStore::get_all_recurring_spendings() const try {
  return table_.get_all();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<StoredRecurringTemplate> RecurringSpendingStore::get_due_recurring_spendings(
    const std::string& check_date) const try {
  return table_.get_due(check_date);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool RecurringSpendingStore::deactivate_recurring_spending(std::int64_t recurring_id) const try {
  return table_.deactivate(recurring_id);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool RecurringSpendingStore::delete_recurring_spending(std::int64_t recurring_id) const try {
  // The row removal opens no transaction of its own, so it must use the connection passed in here.
  // The result is false when no row had that id.
  return table_.database().in_transaction([&](SQLite::Database& db) { return table_.remove(recurring_id, db); });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::int64_t RecurringSpendingStore::record_occurrence(const Spending& spending, std::int64_t recurring_id,
                                                       const RecurringOccurrence& occurrence) const try {
  return table_.database().in_transaction([&](SQLite::Database& db) {
    // The template moves on before the spending is written. If another run has already taken this
    // occurrence, advance throws and the insert below is not reached, so one due date does not
    // yield two spendings.
    table_.advance(db, recurring_id, occurrence);
    return SpendingStore::insert_spending(db, spending);
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
