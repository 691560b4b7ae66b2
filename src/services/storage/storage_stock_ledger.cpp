// Stock adjustments and the stock_movements ledger.
#include "services/storage/stock_ledger_store.h"
#include "services/storage/store_error.h"

#include <SQLiteCpp/Statement.h>

#include "services/storage/record_values.h"

namespace nubelia {
namespace {

using namespace storage_detail;

// Works on the caller's connection, so the ledger row commits or rolls back with the transaction
// that is open there. The returned id is that connection's last insert rowid, which holds only
// until the next insert on it.
std::int64_t insert_movement(SQLite::Database& db, const std::string& product_code, std::int64_t quantity_change,
                             const std::string& reason, const std::string& source_type, const std::string& source_id,
                             std::optional<std::int64_t> balance_after) {
  SQLite::Statement q(db,
                      "INSERT INTO stock_movements (product_code, quantity_change, reason, source_type, source_id, "
                      "balance_after) VALUES (?, ?, ?, ?, ?, ?)");
  q.bind(1, product_code);
  q.bind(2, quantity_change);
  q.bind(3, reason);
  q.bind(4, source_type);
  q.bind(5, source_id);
  // A balance that is not given is stored as NULL, which get_stock_movements reads back as
  // nullopt, so it stays distinct from a real balance of 0.
  if (balance_after)
    q.bind(6, *balance_after);
  else
    q.bind(6);
  q.exec();
  return db.getLastInsertRowid();
}

}  // namespace

// Changes the product's quantity and writes the matching ledger row in one transaction, so neither
// can be stored without the other. With 10 in stock and a delta of -3, the product gets 7, the
// movement records -3 with balance 7, and the caller receives StockMove{7}. An unknown product
// comes back as a refusal value; SQLite failures are thrown as StoreError.
StockAdjusted StockLedgerStore::adjust_stock(const std::string& product_code, std::int64_t delta,
                                             const std::string& reason, const std::string& source_type,
                                             const std::string& source_id) const try {
  // An immediate transaction takes the write lock before the read, so a concurrent
  // adjustment waits and then reads the quantity this one leaves.
  return db_.in_transaction(
      [&](SQLite::Database& db) -> StockAdjusted {
        SQLite::Statement read(db, "SELECT stock_quantity FROM products WHERE code = ?");
        read.bind(1, product_code);
        // Leaves before any write, so an unknown code adds no ledger row.
        if (!read.executeStep()) return {StockRefusal::product_not_found, "No product has the code " + product_code};
        // A product whose quantity was never set counts as 0, so its first adjustment of 5 leaves
        // 5.
        const std::int64_t stored = read.getColumn(0).isNull() ? 0 : read.getColumn(0).getInt64();
        // Ends the SELECT before the same row is rewritten; stored is already a plain copy and no
        // longer depends on the statement.
        read.reset();
        const std::int64_t balance = stored + delta;
        SQLite::Statement update(db,
                                 "UPDATE products SET stock_quantity = ?, updated_at = CURRENT_TIMESTAMP "
                                 "WHERE code = ?");
        update.bind(1, balance);
        update.bind(2, product_code);
        update.exec();
        insert_movement(db, product_code, delta, reason, source_type, source_id, balance);
        return StockMove{balance};
      },
      SQLite::TransactionBehavior::IMMEDIATE);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Newest movement first, by row id. SQLite treats a negative LIMIT as no limit, and 0 gives an
// empty list.
std::vector<StockMovement> StockLedgerStore::get_stock_movements(const std::string& product_code,
                                                                 std::int64_t limit) const try {
  auto db = db_.connect();
  SQLite::Statement q(db,
                      "SELECT id, product_code, quantity_change, reason, source_type, source_id, balance_after, "
                      "created_at FROM stock_movements WHERE product_code = ? ORDER BY id DESC LIMIT ?");
  q.bind(1, product_code);
  q.bind(2, limit);
  std::vector<StockMovement> rows;
  while (q.executeStep()) {
    const SQLite::Column balance = q.getColumn(6);
    rows.push_back({.id = q.getColumn(0).getInt64(),
                    .product_code = column_text(q.getColumn(1)),
                    .quantity_change = q.getColumn(2).getInt64(),
                    .reason = column_text(q.getColumn(3)),
                    .source_type = column_text(q.getColumn(4)),
                    .source_id = column_text(q.getColumn(5)),
                    .balance_after = balance.isNull() ? std::nullopt : std::optional(balance.getInt64()),
                    .created_at = column_optional_text(q.getColumn(7))});
  }
  return rows;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Writes the ledger row alone: the product's stock_quantity is not touched and balance_after is
// stored as the caller gives it. Use adjust_stock when the quantity has to change too.
std::int64_t StockLedgerStore::record_stock_movement(const std::string& product_code, std::int64_t quantity_change,
                                                     const std::string& reason, const std::string& source_type,
                                                     const std::string& source_id,
                                                     std::optional<std::int64_t> balance_after) const try {
  return db_.in_transaction([&](SQLite::Database& db) {
    return insert_movement(db, product_code, quantity_change, reason, source_type, source_id, balance_after);
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
