#pragma once
// The product catalogue: one row per code.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/master_data.h"
#include "services/storage/database.h"
#include "services/storage/storage_records.h"

namespace nubelia {

class ProductStore {
 public:
  explicit ProductStore(Database db) : db_(std::move(db)) {}

  // ---- products (storage_products.cpp) -----------------------------------------------

  // Upsert by code; the row id after the call.
  std::int64_t save_product(const ProductData& product) const;
  // The same as one row of a batch on this store (see batch()); an import asks no row id.
  void save_product(RowBatch& rows, const ProductData& product) const;
  // A batch of saves in one transaction (imports).
  RowBatch batch() const { return RowBatch(db_); }
  std::optional<Product> get_product(const std::string& code) const;
  // The oldest product of that exact name.
  std::optional<Product> get_product_by_name(const std::string& name) const;
  // get_product_by_name for each name, in order, over one connection.
  std::vector<std::optional<Product>> get_products_by_names(const std::vector<std::string>& names) const;
  std::vector<Product> get_all_products() const;  // by name
  // Code or name containing the query (LIKE, unescaped), by name.
  std::vector<Product> search_products(const std::string& query) const;
  bool delete_product(const std::string& code) const;

 private:
  Database db_;
};

}  // namespace nubelia
