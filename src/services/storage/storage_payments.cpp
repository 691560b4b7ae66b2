// The payments table.
#include "services/storage/payment_store.h"

#include <SQLiteCpp/Statement.h>

#include "services/storage/record_values.h"
#include "utils/json.h"

namespace nubelia {
namespace {

using namespace storage_detail;

std::vector<Json> payment_rows(SQLite::Statement& q) {
  std::vector<Json> rows;
  while (q.executeStep()) rows.push_back(PaymentStore::row_to_payment(q));
  return rows;
}

}  // namespace

Json PaymentStore::row_to_payment(SQLite::Statement& row) {
  return {{"id", column_value(row.getColumn(0))},
          {"source_type", column_value(row.getColumn(1))},
          {"source_id", column_value(row.getColumn(2))},
          {"direction", column_value(row.getColumn(3))},
          {"amount", row.getColumn(4).isNull() ? Json(0.0) : column_value(row.getColumn(4))},
          {"payment_date", column_text(row.getColumn(5))},
          {"method", column_text(row.getColumn(6))},
          {"reference", column_text(row.getColumn(7))},
          {"notes", column_text(row.getColumn(8))},
          {"created_at", column_value(row.getColumn(9))}};
}

std::int64_t PaymentStore::save_payment(const Json& payment) const {
  const Json source_type = required_value(payment, "source_type");
  const std::int64_t source_id = integer_value(required_value(payment, "source_id"), "source_id");
  const Json direction = required_value(payment, "direction");
  return db_.in_transaction([&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, method, "
                        "reference, notes) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    bind_value(q, 1, source_type);
    q.bind(2, source_id);
    bind_value(q, 3, direction);
    bind_value(q, 4, value_or(payment, "amount", 0));
    int i = 5;
    for (const char* key : {"payment_date", "method", "reference", "notes"})
      bind_value(q, i++, value_or(payment, key, ""));
    q.exec();
    return db.getLastInsertRowid();
  });
}

std::vector<Json> PaymentStore::get_payments_for(const std::string& source_type, std::int64_t source_id) const {
  SQLite::Database db = db_.connect();
  SQLite::Statement q(db, std::string("SELECT ") + kPaymentCols +
                              " FROM payments WHERE source_type = ? AND source_id = ? "
                              "ORDER BY payment_date ASC, id ASC");
  q.bind(1, source_type);
  q.bind(2, source_id);
  return payment_rows(q);
}

double PaymentStore::get_paid_total(const std::string& source_type, std::int64_t source_id) const {
  SQLite::Database db = db_.connect();
  SQLite::Statement q(db, "SELECT COALESCE(SUM(amount), 0) FROM payments WHERE source_type = ? AND source_id = ?");
  q.bind(1, source_type);
  q.bind(2, source_id);
  q.executeStep();
  return q.getColumn(0).isNull() ? 0.0 : q.getColumn(0).getDouble();
}

std::vector<Json> PaymentStore::get_all_payments(const std::string& source_type, const std::string& direction,
                                                 std::int64_t limit) const {
  std::string where;
  std::vector<std::string> values;
  // Only these fixed condition texts enter the statement; values are bound.
  if (!source_type.empty()) {
    where = "source_type = ?";
    values.push_back(source_type);
  }
  if (!direction.empty()) {
    where += where.empty() ? "direction = ?" : " AND direction = ?";
    values.push_back(direction);
  }
  SQLite::Database db = db_.connect();
  SQLite::Statement q(db, std::string("SELECT ") + kPaymentCols + " FROM payments " +
                              (where.empty() ? "" : "WHERE " + where + " ") +
                              "ORDER BY payment_date DESC, id DESC LIMIT ?");
  int i = 1;
  for (const std::string& v : values) q.bind(i++, v);
  q.bind(i, limit == 0 ? std::int64_t{1000} : limit);
  return payment_rows(q);
}

bool PaymentStore::delete_payment(std::int64_t payment_id) const { return delete_by_id(db_, "payments", payment_id); }

}  // namespace nubelia
