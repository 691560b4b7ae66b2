// Value readers shared by the business-document stores.
#include "services/storage/record_values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <SQLiteCpp/Column.h>
#include "utils/json.h"

namespace nubelia::storage_detail {
namespace {

// Turns loosely typed input into the values the stores work with. JSON numbers, or text holding
// one, pass through the two numeric readers, which trim the text first and throw InvalidValueError
// on anything else. Other helpers fetch record fields, read SQLite columns by their stored type,
// list a table's columns and delete a row by id.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

double number_value(const Json& value, const std::string& what) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = trimmed(value.get<std::string>());
    if (!text.empty()) {
      char* end = nullptr;
      // strtod sets errno only on failure, so an old value left there would make a good number
      // look out of range.
      errno = 0;
      const double parsed = std::strtod(text.c_str(), &end);
      // The whole text must be used up: "12" passes, "12kg" stops at the k and is refused, as is
      // "1e999", which overflows.
      if (end == text.c_str() + text.size() && errno == 0) return parsed;
    }
  }
  throw InvalidValueError(what + " must be a number: " + value.dump());
}

std::int64_t integer_value(const Json& value, const std::string& what) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float() && std::isfinite(value.get<double>())) {
    // A JSON number 3.9 is cut to 3, but the text "3.9" is refused below because strtoll stops at
    // the point.
    return static_cast<std::int64_t>(std::trunc(value.get<double>()));
  }
  if (value.is_string()) {
    const std::string text = trimmed(value.get<std::string>());
    if (!text.empty()) {
      char* end = nullptr;
      errno = 0;
      const long long parsed = std::strtoll(text.c_str(), &end, 10);
      if (end == text.c_str() + text.size() && errno == 0) return parsed;
    }
  }
  throw InvalidValueError(what + " must be a whole number: " + value.dump());
}

// A key holding null counts as present. The result refers into `record`, which must outlive it.
const Json& required_value(const Json& record, const std::string& key) {
  if (!record.is_object() || !record.contains(key)) throw InvalidValueError("Missing required field: " + key);
  return record.at(key);
}

// The fallback serves only a missing key or a record that is not an object; a stored null is
// returned as null.
Json value_or(const Json& record, const std::string& key, Json fallback) {
  if (record.is_object() && record.contains(key)) return record.at(key);
  return fallback;
}

// Follows the type of the stored value, not the declared column type, so a whole 10 stays an
// integer and does not become 10.0.
StoredFigure figure_of(const SQLite::Column& column) {
  if (column.isNull()) return {};
  if (column.isInteger()) return column.getInt64();
  if (column.isFloat()) return column.getDouble();
  return column.getString();
}

Json row_by_name(SQLite::Statement& q) {
  Json row = Json::object();
  // Columns sharing a name share one key, and the last one wins; joins need aliases to keep both.
  for (int i = 0; i < q.getColumnCount(); ++i) row[q.getColumnName(i)] = column_value(q.getColumn(i));
  return row;
}

std::vector<std::string> live_columns(SQLite::Database& db, const std::string& table) {
  SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid");
  q.bind(1, table);
  std::vector<std::string> names;
  while (q.executeStep()) names.push_back(q.getColumn(0).getString());
  return names;
}

bool delete_by_id(const Database& database, const char* table, std::int64_t id) {
  return database.in_transaction([&](SQLite::Database& db) {
    // SQL parameters cannot stand for a table name, so it is joined into the text and only the id
    // is bound.
    SQLite::Statement q(db, std::string("DELETE FROM ") + table + " WHERE id = ?");
    q.bind(1, id);
    return q.exec() > 0;
  });
}

}  // namespace nubelia::storage_detail
