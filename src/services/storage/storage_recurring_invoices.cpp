// The recurring_invoices and recurring_invoice_history tables.
#include "services/storage/recurring_invoice_store.h"
#include "services/storage/store_error.h"

#include <SQLiteCpp/Statement.h>

#include "services/storage/invoice_table.h"
#include "services/storage/record_values.h"

namespace nubelia {

using storage_detail::column_optional_text;
using storage_detail::column_value;
using storage_detail::invoice_sql;

// Stores recurring invoice templates and the history of the invoices generated from them. Template
// rows are handled by table_, to which the store forwards, turning SQLite exceptions into
// StoreError; the history's own SQL is written here. When an invoice is generated,
// record_occurrence advances the template and adds the history row within the transaction that
// stores the invoice. Reading the history joins it back to the invoices table, and to_dict gives
// each entry as JSON.
Json StoredRecurringOccurrence::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["invoice_id"] = invoice_id;
  out["generated_at"] = generated_at;
  // An absent number or status is written as null, so the object has the same keys for every
  // occurrence.
  out["invoice_number"] = invoice_number ? Json(*invoice_number) : Json(nullptr);
  out["total_amount"] = total_amount;
  out["aeat_status"] = aeat_status ? Json(*aeat_status) : Json(nullptr);
  return out;
}

// The database handle is moved into table_; methods here that need a connection or transaction of
// their own ask table_.database() for it.
RecurringInvoiceStore::RecurringInvoiceStore(Database db)
    : table_(std::move(db), {"recurring_invoices", "customer_nif", "services.storage.recurring_invoices"}) {}

std::int64_t RecurringInvoiceStore::save_recurring_invoice(const RecurringTemplateRecord& recurring) const try {
  return table_.save(recurring);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool RecurringInvoiceStore::update_recurring_invoice(std::int64_t recurring_id,
                                                     const RecurringTemplateRecord& recurring,
                                                     RecurringRewrite rewrite) const try {
  return table_.update(recurring_id, recurring, rewrite);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<StoredRecurringTemplate> RecurringInvoiceStore::get_recurring_invoice(std::int64_t recurring_id) const
    try {
  return table_.get(recurring_id);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<StoredRecurringTemplate> RecurringInvoiceStore::get_all_recurring_invoices() const try {
  return table_.get_all();
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<StoredRecurringTemplate> RecurringInvoiceStore::get_due_recurring_invoices(
    const std::string& check_date) const try {
  return table_.get_due(check_date);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool RecurringInvoiceStore::deactivate_recurring_invoice(std::int64_t recurring_id) const try {
  return table_.deactivate(recurring_id);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// The result speaks of the template alone: it is whatever remove reports, however many history
// rows went before it.
bool RecurringInvoiceStore::delete_recurring_invoice(std::int64_t recurring_id) const try {
  return table_.database().in_transaction([&](SQLite::Database& db) {
    // History rows go first, while the template they refer to still exists, and both deletions
    // belong to one transaction.
    SQLite::Statement history(db, "DELETE FROM recurring_invoice_history WHERE recurring_invoice_id = ?");
    history.bind(1, recurring_id);
    history.exec();
    // Passing `db` keeps the removal on the connection that holds the transaction.
    return table_.remove(recurring_id, db);
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

namespace {

// Shared by both recording methods. It opens no transaction, so the caller's connection decides
// when the row is committed. The generation time is not supplied here but left to the table.
std::int64_t insert_history(SQLite::Database& db, std::int64_t recurring_id, std::int64_t invoice_id) {
  SQLite::Statement q(db,
                      "INSERT INTO recurring_invoice_history (recurring_invoice_id, generated_invoice_id) "
                      "VALUES (?, ?)");
  q.bind(1, recurring_id);
  q.bind(2, invoice_id);
  q.exec();
  // SQLite keeps this value per connection, so it must be read from the same `db`, before another
  // insert replaces it.
  return db.getLastInsertRowid();
}

}  // namespace

// Adds only the history row, in a transaction of its own, and returns that row's id. The template
// is not advanced; record_occurrence does both.
std::int64_t RecurringInvoiceStore::record_recurring_generation(std::int64_t recurring_id,
                                                                std::int64_t invoice_id) const try {
  return table_.database().in_transaction(
      [&](SQLite::Database& db) { return insert_history(db, recurring_id, invoice_id); });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Works on the caller's open transaction and does not commit. The new invoice, the advanced
// template and the history row thus stand or fall together, so a template cannot move on without
// its invoice.
void RecurringInvoiceStore::record_occurrence(const RecordTransaction& tx, std::int64_t recurring_id,
                                              const RecurringOccurrence& occurrence) const try {
  SQLite::Database& db = tx.connection();
  table_.advance(db, recurring_id, occurrence);
  // The invoice id comes from the transaction itself, so the invoice must already have been
  // inserted through `tx`.
  insert_history(db, recurring_id, tx.record_id());
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<StoredRecurringOccurrence> RecurringInvoiceStore::get_recurring_history(std::int64_t recurring_id) const
    try {
  // The LEFT JOIN keeps history rows whose invoice is no longer in the table: for those, number,
  // total and status come back as NULL. The newest generation comes first.
  static constexpr auto kHistory = invoice_sql(
      "SELECT h.{id}, h.generated_invoice_id, h.generated_at, i.{full_invoice_number}, i.{total_amount}, "
      "i.{aeat_status} FROM recurring_invoice_history h LEFT JOIN invoices i ON i.{id} = h.generated_invoice_id "
      "WHERE h.recurring_invoice_id = ? ORDER BY h.generated_at DESC");
  auto db = table_.database().connect();
  SQLite::Statement q(db, kHistory.c_str());
  q.bind(1, recurring_id);
  std::vector<StoredRecurringOccurrence> rows;
  while (q.executeStep()) {
    // The values fill the struct by position, so the select list and the order of its fields must
    // change together. Number and status become empty optionals when NULL, which to_dict then
    // writes as null.
    rows.push_back({q.getColumn(0).getInt64(), column_value(q.getColumn(1)), column_value(q.getColumn(2)),
                    column_optional_text(q.getColumn(3)), column_value(q.getColumn(4)),
                    column_optional_text(q.getColumn(5))});
  }
  // A template that has generated nothing, or an unknown id, gives an empty list.
  return rows;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
