// Recurring templates: the table layout that invoices and spendings share.
#include "services/storage/recurring_template_table.h"
#include "services/storage/store_error.h"

#include <SQLiteCpp/Statement.h>

#include "services/storage/record_values.h"
#include "utils/json.h"
#include "utils/json_text.h"
#include "utils/logging.h"

namespace nubelia {
namespace {

using namespace storage_detail;

// Stores, lists and advances recurring templates for tables that differ only in name, party column
// and logger, all taken from layout_. Reads select one fixed column list and turn each row into a
// StoredRecurringTemplate, whose to_dict gives it back as JSON. Save, update and deactivate open
// their own transactions, while advance and remove run inside the caller's. A run asks for the due
// templates, then advances each one against the date it expected, which fails if that date has
// since changed.
std::string printed_date(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

std::string RecurringTemplateTable::columns() const try {
  // The order is a contract with row_to_template, which reads by position: id is 0, the party
  // column 2, template_data 9 and updated_at 11. A column added or moved here must be moved there
  // too.
  return std::string("id, name, ") + layout_.party_column +
         ", schedule_type, custom_days, day_of_month, next_generation_date, last_generated_date, is_active, "
         "template_data, created_at, updated_at";
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

Json StoredRecurringTemplate::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  // The key is the table's own party column, so a spending template yields supplier_nif here. An
  // object not filled by row_to_template needs party_column set first.
  out[party_column] = party_nif;
  out["schedule_type"] = schedule_type;
  out["custom_days"] = custom_days;
  out["day_of_month"] = day_of_month;
  out["next_generation_date"] = next_generation_date;
  out["last_generated_date"] = last_generated_date;
  out["is_active"] = is_active;
  out["template_data"] = template_data;
  out["created_at"] = created_at;
  out["updated_at"] = updated_at;
  return out;
}

StoredRecurringTemplate RecurringTemplateTable::row_to_template(SQLite::Statement& row) const try {
  StoredRecurringTemplate t;
  t.id = row.getColumn(0).getInt64();
  t.name = column_text(row.getColumn(1));
  t.party_nif = column_text(row.getColumn(2));
  t.schedule_type = column_text(row.getColumn(3));
  t.custom_days = column_value(row.getColumn(4));
  t.day_of_month = column_value(row.getColumn(5));
  t.next_generation_date = column_value(row.getColumn(6));
  t.last_generated_date = column_value(row.getColumn(7));
  // A NULL flag counts as inactive, and any number other than 0 as active.
  t.is_active = !row.getColumn(8).isNull() && row.getColumn(8).getInt64() != 0;
  const std::string data = column_text(row.getColumn(9));
  // Empty text becomes an empty object, since parsing it would throw. Other malformed text throws
  // a JSON exception that the handler below does not catch: list skips such a row, while get lets
  // the exception reach its caller.
  t.template_data = data.empty() ? Json::object() : Json::parse(data);
  t.created_at = column_value(row.getColumn(10));
  t.updated_at = column_value(row.getColumn(11));
  t.party_column = layout_.party_column;
  return t;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::int64_t RecurringTemplateTable::save(const RecurringTemplateRecord& recurring) const try {
  // Serialised before the transaction opens, so a failure here happens before any write begins.
  const std::string data_text = dump_json(recurring.template_data);
  return db_.in_transaction([&](SQLite::Database& db) {
    // last_generated_date is not among the columns, so a value set in the record is not stored and
    // a new template starts with the table's default of NULL.
    SQLite::Statement q(db, std::string("INSERT INTO ") + layout_.table + " (name, " + layout_.party_column +
                                ", schedule_type, custom_days, day_of_month, next_generation_date, is_active, "
                                "template_data) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, recurring.name);
    q.bind(2, recurring.party_nif);
    q.bind(3, recurring.schedule_type);
    bind_value(q, 4, recurring.custom_days);
    bind_value(q, 5, recurring.day_of_month);
    bind_value(q, 6, recurring.next_generation_date);
    q.bind(7, recurring.is_active ? 1 : 0);
    q.bind(8, data_text);
    q.exec();
    return db.getLastInsertRowid();
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Builds the SET list and its values side by side, so placeholders and bindings keep the same
// order. A rewrite that is not whole leaves the stored custom_days and last_generated_date
// untouched, whatever the record holds.
bool RecurringTemplateTable::update(std::int64_t recurring_id, const RecurringTemplateRecord& recurring,
                                    RecurringRewrite rewrite) const try {
  const bool whole = rewrite == RecurringRewrite::whole;
  const Json last = recurring.last_generated_date ? Json(*recurring.last_generated_date) : Json(nullptr);
  // Column names come from this fixed list only.
  const std::pair<std::string, Json> columns[] = {{"name", recurring.name},
                                                  {layout_.party_column, recurring.party_nif},
                                                  {"schedule_type", recurring.schedule_type},
                                                  {"custom_days", whole ? recurring.custom_days : Json()},
                                                  {"day_of_month", recurring.day_of_month},
                                                  {"next_generation_date", recurring.next_generation_date},
                                                  {"last_generated_date", whole ? last : Json()},
                                                  {"is_active", recurring.is_active ? 1 : 0},
                                                  {"template_data", dump_json(recurring.template_data)}};
  std::string sets;
  // These point into the columns array, which must stay alive and unmoved until the statement has
  // been bound.
  std::vector<const Json*> values;
  for (const auto& [column, value] : columns) {
    if (!whole && (column == "custom_days" || column == "last_generated_date")) continue;
    // Every entry ends in a comma because updated_at always follows the loop.
    sets += column + " = ?, ";
    values.push_back(&value);
  }
  sets += "updated_at = CURRENT_TIMESTAMP";
  return db_.in_transaction([&](SQLite::Database& db) {
    SQLite::Statement q(db, std::string("UPDATE ") + layout_.table + " SET " + sets + " WHERE id = ?");
    int i = 1;
    for (const Json* v : values) bind_value(q, i++, *v);
    // After the loop, i is the placeholder of the id: 10 after the nine values of a whole rewrite,
    // 8 after the seven of any other.
    q.bind(i, recurring_id);
    return q.exec() > 0;
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::optional<StoredRecurringTemplate> RecurringTemplateTable::get(std::int64_t recurring_id) const try {
  auto db = db_.connect();
  SQLite::Statement q(db, "SELECT " + columns() + " FROM " + layout_.table + " WHERE id = ?");
  q.bind(1, recurring_id);
  if (!q.executeStep()) return std::nullopt;
  return row_to_template(q);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// The tail is joined to the SQL as it stands, so it must be fixed text, with values passed through
// a placeholder. A tail with a placeholder needs check_date; left unbound it would be NULL and the
// comparison would match no row.
std::vector<StoredRecurringTemplate> RecurringTemplateTable::list(const std::string& tail,
                                                                  const std::optional<std::string>& check_date) const
    try {
  auto db = db_.connect();
  SQLite::Statement q(db, "SELECT " + columns() + " FROM " + layout_.table + " " + tail);
  if (check_date) q.bind(1, *check_date);
  std::vector<StoredRecurringTemplate> rows;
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
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<StoredRecurringTemplate> RecurringTemplateTable::get_all() const try {
  // Plain text order compares the UTF-8 bytes.
  return list("ORDER BY name COLLATE BINARY ASC", std::nullopt);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

std::vector<StoredRecurringTemplate> RecurringTemplateTable::get_due(const std::string& check_date) const try {
  // The dates compare as text and the check date itself is included. This follows the calendar
  // only for padded, year-first dates: 2024-03-09 sorts before 2024-03-10, but 2024-3-9 would sort
  // after both.
  return list("WHERE is_active = 1 AND next_generation_date <= ? ORDER BY next_generation_date ASC", check_date);
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Keeps the row and its data but takes it out of get_due. The condition tests only the id, so a
// template that is already inactive still gives true; false means no such id.
bool RecurringTemplateTable::deactivate(std::int64_t recurring_id) const try {
  return db_.in_transaction([&](SQLite::Database& db) {
    SQLite::Statement q(
        db, std::string("UPDATE ") + layout_.table + " SET is_active = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    q.bind(1, recurring_id);
    return q.exec() > 0;
  });
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

void RecurringTemplateTable::advance(SQLite::Database& db, std::int64_t recurring_id,
                                     const RecurringOccurrence& occurrence) const try {
  // The update succeeds only while the stored date is the one the caller saw. If two runs both
  // read 2024-03-01 and the first moves it to 2024-04-01, the second matches no row. IS is used
  // because, unlike =, it also matches NULL with NULL.
  SQLite::Statement q(db, std::string("UPDATE ") + layout_.table +
                              " SET last_generated_date = ?, next_generation_date = ?, updated_at = CURRENT_TIMESTAMP "
                              "WHERE id = ? AND is_active = 1 AND next_generation_date IS ?");
  q.bind(1, occurrence.last_generated);
  q.bind(2, occurrence.next);
  q.bind(3, recurring_id);
  bind_value(q, 4, occurrence.expected_next);
  // No row also matches when the template was deleted or deactivated in the meantime. Throwing
  // stops the caller before it writes the generated record.
  if (q.exec() == 0) {
    throw OccurrenceTakenError("The template " + std::to_string(recurring_id) + " of " + layout_.table +
                               " is no longer due on " + printed_date(occurrence.expected_next));
  }
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

// Works on the caller's connection and opens no transaction, so the deletion can be grouped with
// other writes.
bool RecurringTemplateTable::remove(std::int64_t recurring_id, SQLite::Database& db) const try {
  SQLite::Statement q(db, std::string("DELETE FROM ") + layout_.table + " WHERE id = ?");
  q.bind(1, recurring_id);
  return q.exec() > 0;
} catch (const SQLite::Exception& e) {
  throw StoreError(e);
}

}  // namespace nubelia
