#pragma once
// A table declared once: its columns (name and declared type), its indexes and the
// upgrades that brought them, each under the table version it belongs to. The table's
// creation, the start-up upgrades of older files, its inserts and its select lists are made
// from the declaration, so a column is named and typed in one place.
//
// A file keeps no version number of its own: the upgrades a file still needs are found by
// what it lacks (a column, an index), as files written before the declaration were.
#include <array>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nubelia::storage_detail {

struct TableColumn {
  const char* name;
  const char* type;  // the declared type and constraints, as the file's schema holds them
  int version;       // the table version that brought the column
};

struct TableIndex {
  const char* name;
  const char* key;  // the indexed terms in parentheses, as they follow "ON <table>"
  int version;
};

// How a failed start-up step is taken: as the failure of the start-up, as nothing when the
// engine reports it as an operational error (a column already there, a read-only file),
// or as nothing at all. Older upgrades were written with the latter two; they keep them.
enum class StepGuard { none, operational, any };

// One step of the table's history: the columns and indexes of its version, and why.
struct TableUpgrade {
  int version;
  const char* reason;
  StepGuard guard = StepGuard::none;  // of its column adds; an index is always created
};

struct TableDeclaration {
  const char* name;
  // Columns up to this version are in CREATE TABLE; the later ones are added by their
  // upgrade in a new file too, so a new file's layout text stays the one it always was.
  int created_with;
  std::span<const TableColumn> columns;
  std::span<const TableIndex> indexes;
  std::span<const TableUpgrade> upgrades;  // versions 2 and on, in order

  constexpr int version() const { return upgrades.empty() ? 1 : upgrades.back().version; }
};

// Whether the declaration's versions hold together: upgrades numbered on from 2 one by one,
// and every column and index under one of the table's versions.
constexpr bool is_consistent(const TableDeclaration& table) {
  int expected = 2;
  for (const TableUpgrade& u : table.upgrades) {
    if (u.version != expected++) return false;
  }
  const int last = table.version();
  if (table.created_with < 1 || table.created_with > last) return false;
  for (const TableColumn& c : table.columns) {
    if (c.version < 1 || c.version > last) return false;
  }
  for (const TableIndex& i : table.indexes) {
    if (i.version < 1 || i.version > last) return false;
  }
  return true;
}

// A declared column's name; naming a column the table does not declare fails the build.
consteval const char* column_of(const TableDeclaration& table, std::string_view name) {
  for (const TableColumn& c : table.columns) {
    if (std::string_view(c.name) == name) return c.name;
  }
  throw std::logic_error("the table declares no such column");
}

// Declared columns' names, in the order given; a name the table does not declare fails the
// build.
template <std::size_t N>
consteval std::array<const char*, N> columns_of(const TableDeclaration& table, const char* const (&names)[N]) {
  std::array<const char*, N> out{};
  for (std::size_t k = 0; k < N; ++k) out[k] = column_of(table, names[k]);
  return out;
}

// "CREATE TABLE IF NOT EXISTS t (...)" of the columns up to created_with, in their order.
std::string create_table_sql(const TableDeclaration& table);
// "ALTER TABLE t ADD COLUMN name type".
std::string add_column_sql(const TableDeclaration& table, const TableColumn& column);
// "CREATE INDEX IF NOT EXISTS name ON t(...)".
std::string create_index_sql(const TableDeclaration& table, const TableIndex& index);
// "INSERT INTO t (a, b) VALUES (?, ?)" of `columns`, each a declared one.
std::string insert_sql(const TableDeclaration& table, std::span<const char* const> columns);
// "SELECT a, b FROM t" of the first `count` names of `columns`, each a declared one.
std::string select_sql(const TableDeclaration& table, std::span<const char* const> columns, std::size_t count);
// The same of every name of `columns`.
inline std::string select_sql(const TableDeclaration& table, std::span<const char* const> columns) {
  return select_sql(table, columns, columns.size());
}

}  // namespace nubelia::storage_detail
