#pragma once
// Opt-in product stock with its movement ledger. Every change goes through the store's
// adjustment, which writes the new quantity and the movement carrying the balance it
// produced in one transaction, so concurrent changes of one product apply one after the
// other. Invoice lines carry no product code: they match products by exact name.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/invoice.h"
#include "services/storage/product_store.h"
#include "services/storage/stock_ledger_store.h"
#include "utils/json.h"

namespace nubelia {

class StorageService;

// One invoice line applied to the stock: the product's code and the balance it left, or
// why the ledger refused it.
struct StockStepLine {
  std::string code;
  StockAdjusted adjusted;
  bool operator==(const StockStepLine&) const = default;
};

// What issuing needs of the stock: lower the stock of an issued invoice's products. One
// step per line that was applied, in line order. Throws when a line's change fails; the
// earlier lines stay.
class InvoiceStock {
 public:
  virtual ~InvoiceStock() = default;
  virtual std::vector<StockStepLine> apply_invoice(const Invoice& invoice, const std::string& source_id) = 0;
};

struct StockStores {
  std::shared_ptr<const ProductStore> products;
  std::shared_ptr<const StockLedgerStore> ledger;

  static StockStores of(const std::shared_ptr<const StorageService>& storage);
};

class StockService : public InvoiceStock {
 public:
  // std::invalid_argument when a store is missing.
  explicit StockService(StockStores stores);

  // Adds `delta` (a whole number, a number cut toward zero, or text holding a whole
  // number; anything else throws InvalidValueError before anything is stored) to the
  // product's stock, whether or not the product tracks it: the balance it left, or
  // product_not_found.
  StockAdjusted adjust(const std::string& code, const Json& delta, const std::string& reason = {},
                       const std::string& source_type = {}, const std::string& source_id = {}) const;
  // A correction by hand: reason "manual", or "manual:" and the note as given.
  StockAdjusted manual_adjust(const std::string& code, const Json& delta, const std::string& note = {}) const;
  // Newest first, at most `limit`.
  std::vector<StockMovement> get_movements(const std::string& code, std::int64_t limit = 200) const;
  // A tracked product at or under its threshold.
  bool is_low(const std::string& code) const;
  // Lowers each tracked product named by a line (its trimmed description) by the line's
  // whole quantity, reason and source type "invoice". Lines without a product, of an
  // untracked product or with no positive quantity leave no trace.
  std::vector<StockStepLine> apply_invoice(const Invoice& invoice, const std::string& source_id = {}) override;

 private:
  StockStores stores_;
};

}  // namespace nubelia
