// Recurring templates: the table layout that invoices and spendings share.
#include "services/storage/recurring_template_table.h"

#include <SQLiteCpp/Statement.h>

#include "services/storage/record_values.h"
#include "utils/json.h"
#include "utils/json_text.h"
#include "utils/logging.h"

namespace nubelia {
namespace {

using namespace storage_detail;

}  // namespace

std::string RecurringTemplateTable::columns() const {
  return std::string("id, name, ") + layout_.party_column +
         ", schedule_type, custom_days, day_of_month, next_generation_date, last_generated_date, is_active, "
         "template_data, created_at, updated_at";
}

Json RecurringTemplateTable::row_to_template(SQLite::Statement& row) const {
  Json out = Json::object();
  for (int i = 0; i < 12; ++i) out[row.getColumnName(i)] = column_value(row.getColumn(i));
  out[layout_.party_column] = column_text(row.getColumn(2));
  out["is_active"] = !row.getColumn(8).isNull() && row.getColumn(8).getInt64() != 0;
  const std::string data = column_text(row.getColumn(9));
  out["template_data"] = data.empty() ? Json::object() : Json::parse(data);
  return out;
}

std::int64_t RecurringTemplateTable::save(const Json& recurring) const {
  const Json name = required_value(recurring, "name");
  const Json party = layout_.party_required ? required_value(recurring, layout_.party_column)
                                            : value_or(recurring, layout_.party_column, "");
  const Json schedule = required_value(recurring, "schedule_type");
  const Json next = required_value(recurring, "next_generation_date");
  const Json data = layout_.template_required ? required_value(recurring, "template_data")
                                              : value_or(recurring, "template_data", Json::object());
  const std::string data_text = dump_json(data);
  return db_.in_transaction([&](SQLite::Database& db) {
    SQLite::Statement q(db, std::string("INSERT INTO ") + layout_.table + " (name, " + layout_.party_column +
                                ", schedule_type, custom_days, day_of_month, next_generation_date, is_active, "
                                "template_data) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    bind_value(q, 1, name);
    bind_value(q, 2, party);
    bind_value(q, 3, schedule);
    bind_value(q, 4, value_or(recurring, "custom_days", nullptr));
    bind_value(q, 5, value_or(recurring, "day_of_month", 1));
    bind_value(q, 6, next);
    bind_value(q, 7, value_or(recurring, "is_active", 1));
    q.bind(8, data_text);
    q.exec();
    return db.getLastInsertRowid();
  });
}

bool RecurringTemplateTable::update(std::int64_t recurring_id, const Json& updates) const {
  const std::string accepted[] = {"name",         layout_.party_column,   "schedule_type",       "custom_days",
                                  "day_of_month", "next_generation_date", "last_generated_date", "is_active",
                                  "template_data"};
  std::string sets;
  std::vector<Json> values;
  if (updates.is_object()) {
    for (auto it = updates.begin(); it != updates.end(); ++it) {
      // Column names come from the accepted list only.
      for (const std::string& column : accepted) {
        if (it.key() != column) continue;
        sets += column + " = ?, ";
        values.push_back(column == "template_data" ? Json(dump_json(it.value())) : it.value());
      }
    }
  }
  if (values.empty()) return false;
  sets += "updated_at = CURRENT_TIMESTAMP";
  return db_.in_transaction([&](SQLite::Database& db) {
    SQLite::Statement q(db, std::string("UPDATE ") + layout_.table + " SET " + sets + " WHERE id = ?");
    int i = 1;
    for (const Json& v : values) bind_value(q, i++, v);
    q.bind(i, recurring_id);
    return q.exec() > 0;
  });
}

std::optional<Json> RecurringTemplateTable::get(std::int64_t recurring_id) const {
  SQLite::Database db = db_.connect();
  SQLite::Statement q(db, "SELECT " + columns() + " FROM " + layout_.table + " WHERE id = ?");
  q.bind(1, recurring_id);
  if (!q.executeStep()) return std::nullopt;
  return row_to_template(q);
}

std::vector<Json> RecurringTemplateTable::list(const std::string& tail,
                                               const std::optional<std::string>& check_date) const {
  SQLite::Database db = db_.connect();
  SQLite::Statement q(db, "SELECT " + columns() + " FROM " + layout_.table + " " + tail);
  if (check_date) q.bind(1, *check_date);
  std::vector<Json> rows;
  while (q.executeStep()) {
    // One broken template must not hide the others from the schedule and the lists.
    try {
      rows.push_back(row_to_template(q));
    } catch (const nlohmann::json::exception& e) {
      get_logger(layout_.logger_name)
          ->error("Template {} of {} left out: its template_data is not JSON ({})", q.getColumn(0).getInt64(),
                  layout_.table, e.what());
    }
  }
  return rows;
}

std::vector<Json> RecurringTemplateTable::get_all() const {
  // Plain text order compares the UTF-8 bytes.
  return list("ORDER BY name COLLATE BINARY ASC", std::nullopt);
}

std::vector<Json> RecurringTemplateTable::get_due(const std::string& check_date) const {
  return list("WHERE is_active = 1 AND next_generation_date <= ? ORDER BY next_generation_date ASC", check_date);
}

bool RecurringTemplateTable::deactivate(std::int64_t recurring_id) const {
  return db_.in_transaction([&](SQLite::Database& db) {
    SQLite::Statement q(
        db, std::string("UPDATE ") + layout_.table + " SET is_active = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    q.bind(1, recurring_id);
    return q.exec() > 0;
  });
}

bool RecurringTemplateTable::remove(std::int64_t recurring_id, SQLite::Database& db) const {
  SQLite::Statement q(db, std::string("DELETE FROM ") + layout_.table + " WHERE id = ?");
  q.bind(1, recurring_id);
  return q.exec() > 0;
}

}  // namespace nubelia
