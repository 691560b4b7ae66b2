#pragma once
// The part recurring invoice and recurring spending templates share: a table of twelve
// columns whose third names the party, template_data kept as JSON text, the due list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/recurring_template.h"
#include "services/storage/database.h"
#include "services/storage/storage_records.h"
#include "utils/json.h"

namespace SQLite {
class Statement;
}

namespace nubelia {

// One generated occurrence of a template: the dates it moves on from and to.
struct RecurringOccurrence {
  Json expected_next;          // the stored next_generation_date the run read
  std::string last_generated;  // YYYY-MM-DD
  std::string next;            // YYYY-MM-DD
};

// The occurrence was generated already (another run moved the template on first), or the
// template is gone or inactive: whatever was to be stored with it is not.
class OccurrenceTakenError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// One template row as stored, its columns in table order: the party's tax number NULL as
// the empty text, the flag read as one, template_data decoded (empty text as an empty
// dictionary). The days, the dates and the time stamps are number columns and come as the
// row holds them: NULL, a whole number, a real or text ("YYYY-MM-DD" as this system writes
// the dates).
struct StoredRecurringTemplate {
  std::int64_t id = 0;
  std::string name;
  std::string party_nif;  // customer_nif or supplier_nif
  std::string schedule_type;
  Json custom_days;
  Json day_of_month;
  Json next_generation_date;
  Json last_generated_date;
  bool is_active = true;
  Json template_data = Json::object();
  Json created_at;
  Json updated_at;
  const char* party_column = "customer_nif";  // the name the party's column has

  // The twelve columns under their names, in table order: the form the pages list.
  Json to_dict() const;
};

class RecurringTemplateTable {
 public:
  struct Layout {
    const char* table;
    const char* party_column;  // customer_nif or supplier_nif
    const char* logger_name;
  };

  RecurringTemplateTable(Database db, const Layout& layout) : db_(std::move(db)), layout_(layout) {}

  // The twelve columns in table order.
  std::string columns() const;
  // Inserts the template; its last generated date is left unset. The new row id.
  std::int64_t save(const RecurringTemplateRecord& recurring) const;
  // Rewrites the columns `rewrite` names and updated_at; false when no row has the id.
  bool update(std::int64_t recurring_id, const RecurringTemplateRecord& recurring, RecurringRewrite rewrite) const;
  // Throws nlohmann's parse error when the stored template_data is not JSON.
  std::optional<StoredRecurringTemplate> get(std::int64_t recurring_id) const;
  // By name, comparing bytes. A row whose template_data is not JSON is left out and logged.
  std::vector<StoredRecurringTemplate> get_all() const;
  // Active rows with next_generation_date <= check_date, earliest first; broken rows as above.
  std::vector<StoredRecurringTemplate> get_due(const std::string& check_date) const;
  bool deactivate(std::int64_t recurring_id) const;
  // Moves an active template's dates on, on an open connection, only while its stored next
  // date is still the one the run read; throws OccurrenceTakenError otherwise.
  void advance(SQLite::Database& db, std::int64_t recurring_id, const RecurringOccurrence& occurrence) const;
  // The template row alone.
  bool remove(std::int64_t recurring_id, SQLite::Database& db) const;
  // A row selected as columns(); nlohmann's parse error when template_data is not JSON.
  StoredRecurringTemplate row_to_template(SQLite::Statement& row) const;

  const Database& database() const { return db_; }

 private:
  std::vector<StoredRecurringTemplate> list(const std::string& tail,
                                            const std::optional<std::string>& check_date) const;
  Database db_;
  Layout layout_;
};

}  // namespace nubelia
