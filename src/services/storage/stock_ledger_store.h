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
#include "utils/outcome.h"

namespace nubelia {

// One row of the movement ledger; the three texts empty for NULL.
struct StockMovement {
  std::int64_t id = 0;
  std::string product_code;
  std::int64_t quantity_change = 0;
  std::string reason;
  std::string source_type;
  std::string source_id;
  std::optional<std::int64_t> balance_after;  // none for a movement recorded without one
  std::optional<std::string> created_at;
  bool operator==(const StockMovement&) const = default;
};

// The stock an adjustment left.
struct StockMove {
  std::int64_t balance_after = 0;
  bool operator==(const StockMove&) const = default;
};

enum class StockRefusal { product_not_found };

// The refusal as the page's answer and issuing's stock warning name it.
inline const char* refusal_name(StockRefusal refusal) {
  switch (refusal) {
    case StockRefusal::product_not_found: break;
  }
  return "product_not_found";
}

using StockAdjusted = Outcome<StockMove, StockRefusal>;

class StockLedgerStore {
 public:
  explicit StockLedgerStore(Database db) : db_(std::move(db)) {}

  // Adds `delta` to the product's stock_quantity (no value counts as 0, no lower bound)
  // and records the movement, read, update and insert under one write lock taken before
  // the read. The balance it left, or product_not_found with nothing stored.
  StockAdjusted adjust_stock(const std::string& product_code, std::int64_t delta, const std::string& reason = {},
                             const std::string& source_type = {}, const std::string& source_id = {}) const;
  // The product's movements, newest first (by id), at most `limit`.
  std::vector<StockMovement> get_stock_movements(const std::string& product_code, std::int64_t limit = 200) const;
  // Appends a movement without touching the product; the new row id.
  std::int64_t record_stock_movement(const std::string& product_code, std::int64_t quantity_change,
                                     const std::string& reason = {}, const std::string& source_type = {},
                                     const std::string& source_id = {},
                                     std::optional<std::int64_t> balance_after = std::nullopt) const;

 private:
  Database db_;
};

}  // namespace nubelia
