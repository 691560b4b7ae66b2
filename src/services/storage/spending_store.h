#pragma once
// Spendings (received invoices and other expenses), and the payments that go with them
// when a spending is deleted.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/storage/database.h"
#include "services/storage/storage_records.h"

namespace SQLite {
class Statement;
}

namespace nubelia {

// The filters of get_spendings; empty texts filter nothing, a limit of 0 means 500 and
// kNoLimit none.
struct SpendingFilter {
  static constexpr std::int64_t kNoLimit = -1;
  std::string status;
  std::string supplier_nif;
  std::string date_from;  // inclusive ISO date
  std::string date_to;    // inclusive: a stored date-time of that day is kept
  std::string source_format;
  std::int64_t limit = 500;
};

class SpendingStore {
 public:
  // The twenty-four columns in table order, as row_to_spending reads them.
  static constexpr const char* kSpendingCols =
      "id, supplier_nif, supplier_name, invoice_number, issue_date, due_date, concept, category, base, "
      "vat_rate, vat_amount, irpf_rate, irpf_amount, total, vat_deductible_pct, currency, status, source, "
      "source_format, source_path, raw_xml, notes, created_at, updated_at";

  explicit SpendingStore(Database db) : db_(std::move(db)) {}

  // Without an id (absent, null, 0 or empty): inserts the twenty-one writable columns
  // (absent keys as null) and answers the new id. With an id: updates only the writable
  // columns the record holds and updated_at, answering the id, or nullopt when no row
  // has it.
  [[nodiscard]] std::optional<std::int64_t> save_spending(const Json& spending) const;
  // Inserts the twenty-one writable columns on an open connection (inside the caller's
  // transaction) and answers the new id.
  static std::int64_t insert_spending(SQLite::Database& db, const Json& spending);
  std::optional<Json> get_spending(std::int64_t spending_id) const;
  // Latest issue_date first, then higher id; undated last.
  std::vector<Json> get_spendings(const SpendingFilter& filter = {}) const;
  // The same rows handed to `visit` one by one as they are read, none held.
  void for_each_spending(const SpendingFilter& filter, const std::function<void(Json&&)>& visit) const;
  bool update_spending_status(std::int64_t spending_id, const std::string& status) const;
  // Removes the spending and its "spending" payments together.
  bool delete_spending(std::int64_t spending_id) const;
  // A row selected as kSpendingCols with the read defaults, and deductible_vat_amount
  // after vat_deductible_pct.
  static Json row_to_spending(SQLite::Statement& row);

 private:
  Database db_;
};

}  // namespace nubelia
