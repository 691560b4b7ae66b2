#pragma once
// The product catalogue: one row per code.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/database.h"
#include "services/storage/storage_records.h"

namespace nubelia {

class ProductStore {
 public:
  explicit ProductStore(Database db) : db_(std::move(db)) {}

  // ---- products (storage_products.cpp) -----------------------------------------------
  //
  // A product record has the keys id, code, name, price, vat_rate, notes, stock_enabled,
  // stock_quantity, low_stock_threshold (get_product_by_name adds description = name).

  // Upsert by code; the row id after the call.
  std::int64_t save_product(const ProductData& product) const;
  // The same as one row of a batch on this store (see batch()); an import asks no row id.
  void save_product(RowBatch& rows, const ProductData& product) const;
  // A batch of saves in one transaction (imports).
  RowBatch batch() const { return RowBatch(db_); }
  std::optional<Json> get_product(const std::string& code) const;
  std::optional<Json> get_product_by_name(const std::string& name) const;
  // get_product_by_name for each name, in order, over one connection.
  std::vector<std::optional<Json>> get_products_by_names(const std::vector<std::string>& names) const;
  std::vector<Json> get_all_products() const;  // by name
  // Code or name containing the query (LIKE, unescaped), by name.
  std::vector<Json> search_products(const std::string& query) const;
  bool delete_product(const std::string& code) const;

 private:
  Database db_;
};

}  // namespace nubelia
