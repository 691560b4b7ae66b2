#pragma once
// Product stock and its movement ledger: every adjustment leaves a movement row with the
// balance it produced.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/database.h"
#include "services/storage/storage_records.h"

namespace nubelia {

class StockLedgerStore {
 public:
  explicit StockLedgerStore(Database db) : db_(std::move(db)) {}

  // Adds `delta` to the product's stock_quantity (no value counts as 0, no lower bound)
  // and records the movement, read, update and insert under one write lock taken before
  // the read. {ok: true, balance_after} or {ok: false, reason: "product_not_found"}.
  Json adjust_stock(const std::string& product_code, std::int64_t delta, const std::string& reason = {},
                    const std::string& source_type = {}, const std::string& source_id = {}) const;
  // The product's movements, newest first (by id), at most `limit`. Keys: id,
  // product_code, quantity_change, reason, source_type, source_id (empty for null),
  // balance_after, created_at.
  std::vector<Json> get_stock_movements(const std::string& product_code, std::int64_t limit = 200) const;
  // Appends a movement without touching the product; the new row id.
  std::int64_t record_stock_movement(const std::string& product_code, std::int64_t quantity_change,
                                     const std::string& reason = {}, const std::string& source_type = {},
                                     const std::string& source_id = {},
                                     std::optional<std::int64_t> balance_after = std::nullopt) const;

 private:
  Database db_;
};

}  // namespace nubelia
