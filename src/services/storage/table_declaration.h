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

namespace sql_text {
// The declared column of that name, for column_of and the checked statements below: a plain constant
// function, because clang does not take an immediate call on the table parameter there.
constexpr const char* declared_name(const TableDeclaration& table, std::string_view name) {
  for (const TableColumn& c : table.columns) {
    if (std::string_view(c.name) == name) return c.name;
  }
  throw std::logic_error("the table declares no such column");
}
}  // namespace sql_text

// A declared column's name; naming a column the table does not declare fails the build.
consteval const char* column_of(const TableDeclaration& table, std::string_view name) {
  return sql_text::declared_name(table, name);
}

// Declared columns' names, in the order given; a name the table does not declare fails the
// build.
template <std::size_t N>
consteval std::array<const char*, N> columns_of(const TableDeclaration& table, const char* const (&names)[N]) {
  std::array<const char*, N> out{};
  for (std::size_t k = 0; k < N; ++k) out[k] = column_of(table, names[k]);
  return out;
}

// A statement over a declared table whose column names were checked when it was built:
// each is written in braces ("{hash_value}") and must be declared; a declared name written
// bare, outside a quoted literal, fails too, so no column of the statement escapes the
// check. The text is the statement with the braces taken out.
template <std::size_t N>
struct CheckedSql {
  char text[N]{};
  constexpr const char* c_str() const { return text; }
  constexpr operator const char*() const { return text; }
  friend std::string operator+(std::string lhs, const CheckedSql& rhs) { return lhs += rhs.text; }
  friend std::string operator+(const CheckedSql& lhs, const std::string& rhs) { return lhs.text + rhs; }
  friend std::string operator+(const char* lhs, const CheckedSql& rhs) { return std::string(lhs) + rhs.text; }
  friend std::string operator+(const CheckedSql& lhs, const char* rhs) { return std::string(lhs.text) + rhs; }
  template <std::size_t M>
  friend std::string operator+(const CheckedSql& lhs, const CheckedSql<M>& rhs) {
    return std::string(lhs.text) + rhs.text;
  }
};

namespace sql_text {
constexpr bool starts_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool in_word(char c) { return starts_word(c) || (c >= '0' && c <= '9'); }
constexpr bool declares(const TableDeclaration& table, std::string_view name) {
  for (const TableColumn& c : table.columns) {
    if (std::string_view(c.name) == name) return true;
  }
  return false;
}
}  // namespace sql_text

template <std::size_t N>
consteval CheckedSql<N> checked_sql(const TableDeclaration& table, const char (&statement)[N]) {
  CheckedSql<N> out{};
  std::size_t o = 0;
  bool quoted = false;
  for (std::size_t k = 0; k + 1 < N;) {
    const char c = statement[k];
    if (c == '\'') quoted = !quoted;
    if (quoted || c == '\'') {
      out.text[o++] = statement[k++];
    } else if (c == '{') {
      std::size_t end = k + 1;
      while (end + 1 < N && statement[end] != '}') ++end;
      if (end + 1 >= N) throw std::logic_error("a column name is left open");
      const std::string_view name(statement + k + 1, end - k - 1);
      for (const char* p = sql_text::declared_name(table, name); *p; ++p) out.text[o++] = *p;
      k = end + 1;
    } else if (c == '}') {
      throw std::logic_error("a column name is closed that was never opened");
    } else if (sql_text::starts_word(c)) {
      std::size_t end = k;
      while (end + 1 < N && sql_text::in_word(statement[end])) ++end;
      if (sql_text::declares(table, std::string_view(statement + k, end - k))) {
        throw std::logic_error("a column is named bare, outside the checked names");
      }
      while (k < end) out.text[o++] = statement[k++];
    } else {
      out.text[o++] = statement[k++];
    }
  }
  if (quoted) throw std::logic_error("a quoted literal is left open");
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
// "UPDATE t SET a = ?, b = ?" of `columns`, each a declared one; the WHERE follows.
std::string update_sql(const TableDeclaration& table, std::span<const char* const> columns);
// "SELECT a, b FROM t" of the first `count` names of `columns`, each a declared one.
std::string select_sql(const TableDeclaration& table, std::span<const char* const> columns, std::size_t count);
// The same of every name of `columns`.
inline std::string select_sql(const TableDeclaration& table, std::span<const char* const> columns) {
  return select_sql(table, columns, columns.size());
}

}  // namespace nubelia::storage_detail
