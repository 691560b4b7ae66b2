// The customers: one row per NIF, stored exactly as the callers give it.
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "services/storage/customer_store.h"
#include "services/storage/store_error.h"
#include "utils/errors.h"

namespace nubelia {
namespace {

using storage_detail::column_text;

// Saves, finds, lists and deletes customers, and sums up the invoices made out to one. Both
// save_customer overloads end in save_customer_on, which checks, upserts and returns the row id;
// they differ in who owns the transaction, the method itself or the caller's RowBatch. Reads share
// this column list and turn rows into Customer values through customer_record. SQLite errors leave
// the public methods as StoreError.
constexpr const char* kCustomerCols = "SELECT id, nif, name, address, email, phone, notes FROM customers ";

// Reads by position, so indexes 0 to 6 must follow the order of kCustomerCols; a column added in
// the middle there shifts the ones after it.
Customer customer_record(SQLite::Statement& q) {
  return {.id = q.getColumn(0).getInt64(),
          .nif = column_text(q.getColumn(1)),
          .name = column_text(q.getColumn(2)),
          .address = column_text(q.getColumn(3)),
          .email = column_text(q.getColumn(4)),
          .phone = column_text(q.getColumn(5)),
          .notes = column_text(q.getColumn(6))};
}

// The `where` text is spliced into the SQL and must hold exactly one placeholder, which takes
// `value`. Names need not be unique, so ordering by id makes a search by name settle on the lowest
// id among several matches.
std::optional<Customer> first_customer(SQLite::Database& db, const char* where, const std::string& value) {
  SQLite::Statement q(db, std::string(kCustomerCols) + where + " ORDER BY id ASC LIMIT 1");
  q.bind(1, value);
  if (!q.executeStep()) return std::nullopt;
  return customer_record(q);
}

}  // namespace

namespace {
// Needs an open transaction around it, so that the check for a stored customer without a NIF and
// the upsert act on the same state.
std::int64_t save_customer_on(PreparedStatements& sql, const std::string& nif, const std::string& name,
                              const std::string& address, const std::string& email, const std::string& phone,
                              const std::string& notes) {
  // The table keeps one row per NIF, so only one customer can be kept without a NIF: a
  // second one under another name would overwrite the first.
  if (nif.empty()) {
    // With "Ana" stored under an empty NIF, saving "Ana" again passes and updates her row, while
    // saving "Luis" throws before anything is written.
    if (auto stored = first_customer(sql.database(), "WHERE nif = ?", nif); stored && stored->name != name) {
      throw InvalidValueError("A customer without a NIF is already stored (" + stored->name +
                              "); give this customer its NIF");
    }
  }
  // On a known NIF the row keeps its id and all the other given fields are replaced, so an empty
  // email or phone erases the stored one.
  SQLite::Statement& q =
      sql("INSERT INTO customers (nif, name, address, email, phone, notes, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
          "ON CONFLICT(nif) DO UPDATE SET name = excluded.name, address = excluded.address, "
          "email = excluded.email, phone = excluded.phone, notes = excluded.notes, "
          "updated_at = CURRENT_TIMESTAMP");
  int i = 1;
  for (const std::string* v : {&nif, &name, &address, &email, &phone, &notes}) q.bind(i++, *v);
  q.exec();
  // Looked up by NIF because an upsert that only updates inserts no row, and the connection's last
  // insert id would then belong to some earlier insert.
  return storage_detail::upserted_row_id(sql, "SELECT id FROM customers WHERE nif = ?", nif);
}
}  // namespace

std::int64_t CustomerStore::save_customer(const std::string& nif, const std::string& name, const std::string& address,
                                          const std::string& email, const std::string& phone,
                                          const std::string& notes) const try {
  auto db = db_.connect();
  // IMMEDIATE takes the write lock up front, so no other connection can store a customer between
  // the check in save_customer_on and the upsert. Leaving by an exception skips the commit and
  // rolls back.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  PreparedStatements sql(db);
  const std::int64_t row_id = save_customer_on(sql, nif, name, address, email, phone, notes);
  tx.commit();
  return row_id;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::int64_t CustomerStore::save_customer(RowBatch& rows, const std::string& nif, const std::string& name,
                                          const std::string& address, const std::string& email,
                                          const std::string& phone, const std::string& notes) const try {
  std::int64_t row_id = 0;
  // Begins and commits nothing itself: the write belongs to the caller's batch, and the id comes
  // out through the captured variable.
  rows.row([&](PreparedStatements& sql) { row_id = save_customer_on(sql, nif, name, address, email, phone, notes); });
  return row_id;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<Customer> CustomerStore::get_customer(const std::string& nif) const try {
  auto db = db_.pooled();
  return first_customer(db, "WHERE nif = ?", nif);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<Customer> CustomerStore::get_customer_by_name(const std::string& name) const try {
  auto db = db_.pooled();
  return first_customer(db, "WHERE name = ?", name);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<Customer> CustomerStore::get_all_customers() const try {
  auto db = db_.connect();
  SQLite::Statement q(db, std::string(kCustomerCols) + "ORDER BY name ASC");
  std::vector<Customer> rows;
  while (q.executeStep()) rows.push_back(customer_record(q));
  return rows;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Returns false when no row has this NIF. An empty NIF is a real key here and deletes the one
// customer stored without a NIF.
bool CustomerStore::delete_customer(const std::string& nif) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, "DELETE FROM customers WHERE nif = ?");
  q.bind(1, nif);
  return q.exec() > 0;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

CustomerStore::InvoiceStats CustomerStore::get_customer_invoice_stats(const std::string& nif) const try {
  auto db = db_.connect();
  SQLite::Statement q(db,
                      storage_detail::invoice_sql(
                          "SELECT COUNT(*), COALESCE(SUM({total_amount}), 0) FROM invoices WHERE {recipient_nif} = ?"));
  q.bind(1, nif);
  // An aggregate without GROUP BY yields exactly one row, so the result of the step needs no
  // check. With no matching invoices SUM gives NULL, which COALESCE turns into 0; two invoices of
  // 121.0 and 60.5 give a count of 2 and a total of 181.5.
  q.executeStep();
  return {.invoice_count = q.getColumn(0).getInt64(), .total_amount = q.getColumn(1).getDouble()};
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
