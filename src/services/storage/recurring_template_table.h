#pragma once
// The part recurring invoice and recurring spending templates share: a table of twelve
// columns whose third names the party, template_data kept as JSON text, the due list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/storage/database.h"
#include "services/storage/storage_records.h"

namespace SQLite {
class Statement;
}

namespace nubelia {

class RecurringTemplateTable {
 public:
  struct Layout {
    const char* table;
    const char* party_column;  // customer_nif or supplier_nif
    bool party_required;       // else the empty text when absent
    bool template_required;    // else an empty dictionary when absent
    const char* logger_name;
  };

  RecurringTemplateTable(Database db, const Layout& layout) : db_(std::move(db)), layout_(layout) {}

  // The twelve columns in table order.
  std::string columns() const;
  std::int64_t save(const Json& recurring) const;
  // Only the accepted keys, in the record's own order; false without a statement when
  // none is accepted, or when no row has the id.
  bool update(std::int64_t recurring_id, const Json& updates) const;
  // Throws nlohmann's parse error when the stored template_data is not JSON.
  std::optional<Json> get(std::int64_t recurring_id) const;
  // By name, comparing bytes. A row whose template_data is not JSON is left out and logged.
  std::vector<Json> get_all() const;
  // Active rows with next_generation_date <= check_date, earliest first; broken rows as above.
  std::vector<Json> get_due(const std::string& check_date) const;
  bool deactivate(std::int64_t recurring_id) const;
  // The template row alone.
  bool remove(std::int64_t recurring_id, SQLite::Database& db) const;
  // A row selected as columns(): party null as empty text, is_active a flag,
  // template_data decoded (empty text as an empty dictionary).
  Json row_to_template(SQLite::Statement& row) const;

  const Database& database() const { return db_; }

 private:
  std::vector<Json> list(const std::string& tail, const std::optional<std::string>& check_date) const;
  Database db_;
  Layout layout_;
};

}  // namespace nubelia
