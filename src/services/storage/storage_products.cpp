// The product catalogue: one row per code with price, VAT rate and the stock fields.
#include <cmath>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "services/storage/product_store.h"
#include "services/storage/record_values.h"
#include "services/storage/store_error.h"
#include "utils/errors.h"
#include "utils/json.h"

namespace nubelia {
namespace {

using storage_detail::column_text;
using storage_detail::figure_of;

// Keeps the product catalogue in the products table, one row per code. The readers share this
// select list, and product_record turns each row into a Product by column position. Both saves go
// through one upsert: one opens its own transaction and returns the row id, the other runs inside
// a caller's batch and returns nothing. SQLite exceptions raised in the store's methods leave them
// as StoreError.
constexpr const char* kProductCols =
    "SELECT id, code, name, price, vat_rate, notes, stock_enabled, stock_quantity, low_stock_threshold "
    "FROM products ";

std::int64_t int_or_zero(const SQLite::Column& c) { return c.isNull() ? 0 : c.getInt64(); }

// Columns are read by position, so the indexes here must follow the order in kProductCols; adding
// a column there in the middle shifts those after it. Price and VAT rate keep the type SQLite
// holds, while a NULL stock field reads as 0.
Product product_record(SQLite::Statement& q) {
  return {.id = q.getColumn(0).getInt64(),
          .code = column_text(q.getColumn(1)),
          .name = column_text(q.getColumn(2)),
          .price = figure_of(q.getColumn(3)),
          .vat_rate = figure_of(q.getColumn(4)),
          .notes = column_text(q.getColumn(5)),
          .stock_enabled = int_or_zero(q.getColumn(6)),
          .stock_quantity = int_or_zero(q.getColumn(7)),
          .low_stock_threshold = int_or_zero(q.getColumn(8))};
}

std::vector<Product> product_list(SQLite::Statement& q) {
  std::vector<Product> rows;
  while (q.executeStep()) rows.push_back(product_record(q));
  return rows;
}

// The bind call without a value writes NULL, so an empty optional reaches the table as NULL and
// not as 0.
void bind_optional(SQLite::Statement& q, int index, const std::optional<double>& value) {
  if (value)
    q.bind(index, *value);
  else
    q.bind(index);
}

}  // namespace

namespace storage_detail {
std::int64_t stock_value(const Json& value) {
  if (value.is_null()) return 0;
  // JSON booleans do not count as numbers in nlohmann's type tests, so they need this case of
  // their own to avoid the throw below.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // NaN and infinity have no integer value and must not reach the cast. Truncation goes toward
  // zero: 2.9 gives 2 and -2.9 gives -2.
  if (value.is_number_float() && std::isfinite(value.get<double>())) {
    return static_cast<std::int64_t>(std::trunc(value.get<double>()));
  }
  // Text ends here too, even "5", whereas integer_value would parse it.
  throw InvalidValueError("Stock values must be numbers: " + value.dump());
}
}  // namespace storage_detail

namespace {
// The upsert alone; save_product_on adds the row id it leaves.
void upsert_product_on(PreparedStatements& sql, const ProductData& product) {
  // A code that already exists keeps its row and id, and every other column listed is overwritten.
  // Saving a product with empty notes therefore clears the stored notes; nothing is merged.
  SQLite::Statement& q =
      sql("INSERT INTO products (code, name, price, vat_rate, notes, stock_enabled, stock_quantity, "
          "low_stock_threshold, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
          "ON CONFLICT(code) DO UPDATE SET name = excluded.name, price = excluded.price, "
          "vat_rate = excluded.vat_rate, notes = excluded.notes, stock_enabled = excluded.stock_enabled, "
          "stock_quantity = excluded.stock_quantity, low_stock_threshold = excluded.low_stock_threshold, "
          "updated_at = CURRENT_TIMESTAMP");
  q.bind(1, product.code);
  q.bind(2, product.name);
  bind_optional(q, 3, product.price);
  // The default rate applies only when the caller leaves the field untouched; an optional that was
  // emptied on purpose is written as NULL.
  bind_optional(q, 4, product.vat_rate);
  q.bind(5, product.notes);
  q.bind(6, product.stock_enabled);
  q.bind(7, product.stock_quantity);
  q.bind(8, product.low_stock_threshold);
  q.exec();
}

std::int64_t save_product_on(PreparedStatements& sql, const ProductData& product) {
  upsert_product_on(sql, product);
  // The id is looked up by code because SQLite's last insert rowid does not change when the upsert
  // takes the update branch.
  return storage_detail::upserted_row_id(sql, "SELECT id FROM products WHERE code = ?", product.code);
}
}  // namespace

std::int64_t ProductStore::save_product(const ProductData& product) const try {
  auto db = db_.connect();
  // The upsert and the id look-up share this transaction, so no other writer can come between
  // them. An exception before the commit rolls the write back when tx is destroyed.
  SQLite::Transaction tx(db);
  PreparedStatements sql(db);
  const std::int64_t row_id = save_product_on(sql, product);
  tx.commit();
  return row_id;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Neither commits nor reports an id: the row becomes part of the batch that `rows` manages.
void ProductStore::save_product(RowBatch& rows, const ProductData& product) const try {
  rows.row([&](PreparedStatements& sql) { upsert_product_on(sql, product); });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<Product> ProductStore::get_product(const std::string& code) const try {
  auto db = db_.pooled();
  SQLite::Statement q(db, std::string(kProductCols) + "WHERE code = ?");
  q.bind(1, code);
  if (!q.executeStep()) return std::nullopt;
  return product_record(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<Product> ProductStore::get_product_by_name(const std::string& name) const {
  // One name in gives exactly one entry out, so front() is valid even when no product matches.
  return get_products_by_names({name}).front();
}

// The result runs parallel to `names`, with nullopt for a name not found and repeats answered
// again. With only "A" stored, {"A", "X", "A"} gives A, nullopt, A.
std::vector<std::optional<Product>> ProductStore::get_products_by_names(const std::vector<std::string>& names) const
    try {
  std::vector<std::optional<Product>> found;
  found.reserve(names.size());
  // No connection is taken when there is nothing to look up.
  if (names.empty()) return found;
  auto db = db_.pooled();
  // Names are not the key, so several products may share one; the lowest id wins.
  SQLite::Statement q(db, std::string(kProductCols) + "WHERE name = ? ORDER BY id ASC LIMIT 1");
  for (const std::string& name : names) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // must come first in each round.
    q.reset();
    q.bind(1, name);
    found.push_back(q.executeStep() ? std::optional<Product>(product_record(q)) : std::nullopt);
  }
  return found;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<Product> ProductStore::get_all_products() const try {
  auto db = db_.connect();
  SQLite::Statement q(db, std::string(kProductCols) + "ORDER BY name ASC");
  return product_list(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<Product> ProductStore::search_products(const std::string& query) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, std::string(kProductCols) + "WHERE code LIKE ? OR name LIKE ? ORDER BY name ASC");
  // The text may stand anywhere in the code or the name: "ab" becomes "%ab%". An empty query
  // becomes "%%", which matches any text.
  const std::string pattern = "%" + query + "%";
  q.bind(1, pattern);
  q.bind(2, pattern);
  return product_list(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

bool ProductStore::delete_product(const std::string& code) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, "DELETE FROM products WHERE code = ?");
  q.bind(1, code);
  // exec returns the number of rows deleted, so an unknown code gives false and no error.
  return q.exec() > 0;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
