#pragma once
// Reading the values of caller records for the business-document tables: amounts and
// identifiers that may come as numbers or as text, and rows read back by column name.
#include <cstdint>
#include <string>

#include <SQLiteCpp/Statement.h>

#include "models/master_data.h"
#include "services/storage/database.h"
#include "services/storage/storage_records.h"
#include "utils/json.h"

namespace nubelia::storage_detail {

// A number, or text that reads as one whole; InvalidValueError names `what` otherwise.
double number_value(const Json& value, const std::string& what);
// An integer, a number cut toward zero, or text holding a whole number; InvalidValueError
// names `what` otherwise.
std::int64_t integer_value(const Json& value, const std::string& what);
// The value under `key`, InvalidValueError when the record lacks it.
const Json& required_value(const Json& record, const std::string& key);
// The value under `key`, or `fallback` when the record lacks it.
Json value_or(const Json& record, const std::string& key, Json fallback);
// A column of numeric affinity in the form it holds: null, whole, real, or text.
StoredFigure figure_of(const SQLite::Column& column);
// Every column of the current row under its own name, in select order.
Json row_by_name(SQLite::Statement& q);
// The names of a table's columns in table order, as the live file has them.
std::vector<std::string> live_columns(SQLite::Database& db, const std::string& table);

// Deletes the row of `table` (a name of ours, never the caller's) with that id in its own
// transaction; true when a row went.
bool delete_by_id(const Database& database, const char* table, std::int64_t id);

}  // namespace nubelia::storage_detail
