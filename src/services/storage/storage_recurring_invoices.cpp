// The recurring_invoices and recurring_invoice_history tables.
#include "services/storage/recurring_invoice_store.h"

#include <SQLiteCpp/Statement.h>

#include "services/storage/record_values.h"

namespace nubelia {

using storage_detail::column_value;

RecurringInvoiceStore::RecurringInvoiceStore(Database db)
    : table_(std::move(db), {"recurring_invoices", "customer_nif", true, true, "services.storage.recurring_invoices"}) {
}

std::int64_t RecurringInvoiceStore::save_recurring_invoice(const Json& recurring) const {
  return table_.save(recurring);
}

bool RecurringInvoiceStore::update_recurring_invoice(std::int64_t recurring_id, const Json& updates) const {
  return table_.update(recurring_id, updates);
}

std::optional<Json> RecurringInvoiceStore::get_recurring_invoice(std::int64_t recurring_id) const {
  return table_.get(recurring_id);
}

std::vector<Json> RecurringInvoiceStore::get_all_recurring_invoices() const { return table_.get_all(); }

std::vector<Json> RecurringInvoiceStore::get_due_recurring_invoices(const std::string& check_date) const {
  return table_.get_due(check_date);
}

bool RecurringInvoiceStore::deactivate_recurring_invoice(std::int64_t recurring_id) const {
  return table_.deactivate(recurring_id);
}

bool RecurringInvoiceStore::delete_recurring_invoice(std::int64_t recurring_id) const {
  return table_.database().in_transaction([&](SQLite::Database& db) {
    SQLite::Statement history(db, "DELETE FROM recurring_invoice_history WHERE recurring_invoice_id = ?");
    history.bind(1, recurring_id);
    history.exec();
    return table_.remove(recurring_id, db);
  });
}

std::int64_t RecurringInvoiceStore::record_recurring_generation(std::int64_t recurring_id,
                                                                std::int64_t invoice_id) const {
  return table_.database().in_transaction([&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "INSERT INTO recurring_invoice_history (recurring_invoice_id, generated_invoice_id) "
                        "VALUES (?, ?)");
    q.bind(1, recurring_id);
    q.bind(2, invoice_id);
    q.exec();
    return db.getLastInsertRowid();
  });
}

std::vector<Json> RecurringInvoiceStore::get_recurring_history(std::int64_t recurring_id) const {
  SQLite::Database db = table_.database().connect();
  SQLite::Statement q(db,
                      "SELECT h.id, h.generated_invoice_id, h.generated_at, i.full_invoice_number, i.total_amount, "
                      "i.aeat_status FROM recurring_invoice_history h "
                      "LEFT JOIN invoices i ON i.id = h.generated_invoice_id "
                      "WHERE h.recurring_invoice_id = ? ORDER BY h.generated_at DESC");
  q.bind(1, recurring_id);
  std::vector<Json> rows;
  const char* keys[] = {"id", "invoice_id", "generated_at", "invoice_number", "total_amount", "aeat_status"};
  while (q.executeStep()) {
    Json row = Json::object();
    for (int i = 0; i < 6; ++i) row[keys[i]] = column_value(q.getColumn(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace nubelia
