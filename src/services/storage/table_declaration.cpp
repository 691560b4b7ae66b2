// The SQL text a declared table is created, upgraded, written and read with.
#include "services/storage/table_declaration.h"

#include "utils/invariant.h"

namespace nubelia::storage_detail {
namespace {

using sql_text::declares;

// Gives the names themselves when `each` is empty, else `each` once per column: for columns a and
// b, insert_sql's two calls give "a, b" and "?, ?", so names and placeholders agree in number and
// order.
std::string joined(const TableDeclaration& table, std::span<const char* const> columns, std::string_view each) {
  std::string out;
  for (const char* column : columns) {
    // A column name cannot be a bound parameter, so it goes into the statement as text.
    NUBELIA_ASSERT(declares(table, column), "a statement names the table's declared columns only");
    if (!out.empty()) out += ", ";
    out += each.empty() ? std::string_view(column) : each;
  }
  return out;
}

}  // namespace

std::string create_table_sql(const TableDeclaration& table) {
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + table.name + " (";
  bool first = true;
  for (const TableColumn& c : table.columns) {
    if (c.version > table.created_with) continue;
    sql += first ? "\n    " : ",\n    ";
    sql += std::string(c.name) + " " + c.type;
    // Cleared only once a column is written, so skipped ones before it leave no stray comma.
    first = false;
  }
  return sql + "\n)";
}

// Has no IF NOT EXISTS, unlike the table and index statements: running it where the column exists
// is an error.
std::string add_column_sql(const TableDeclaration& table, const TableColumn& column) {
  return std::string("ALTER TABLE ") + table.name + " ADD COLUMN " + column.name + " " + column.type;
}

std::string create_index_sql(const TableDeclaration& table, const TableIndex& index) {
  return std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON " + table.name + index.key;
}

std::string insert_sql(const TableDeclaration& table, std::span<const char* const> columns) {
  return std::string("INSERT INTO ") + table.name + " (" + joined(table, columns, {}) + ") VALUES (" +
         joined(table, columns, "?") + ")";
}

// Values are bound in the order of `columns`, those of the appended WHERE after them; without a
// WHERE every row is changed.
std::string update_sql(const TableDeclaration& table, std::span<const char* const> columns) {
  NUBELIA_ASSERT(!columns.empty(), "an UPDATE sets a column at least");
  std::string sets;
  for (const char* column : columns) {
    NUBELIA_ASSERT(declares(table, column), "a statement names the table's declared columns only");
    if (!sets.empty()) sets += ", ";
    sets += std::string(column) + " = ?";
  }
  return std::string("UPDATE ") + table.name + " SET " + sets;
}

std::string select_sql(const TableDeclaration& table, std::span<const char* const> columns, std::size_t count) {
  // Checked before `first(count)`, which is undefined for a count beyond the span's size.
  NUBELIA_ASSERT(count > 0 && count <= columns.size(), "a SELECT takes the column list or a leading part of it");
  return "SELECT " + joined(table, columns.first(count), {}) + " FROM " + table.name;
}

}  // namespace nubelia::storage_detail
