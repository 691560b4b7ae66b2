#pragma once
// Spendings (received invoices and other expenses), and the payments that go with them
// when a spending is deleted.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "models/spending.h"
#include "services/storage/database.h"
#include "services/storage/row_cursor.h"
#include "services/storage/storage_records.h"

namespace SQLite {
class Statement;
}

namespace nubelia {

// A value of a column of numeric affinity as the row holds it: the column keeps a whole
// number as an integer, any other number as a real, and text that reads as no number as
// that text; the pages are shown each as it is held.
using NumericCell = std::variant<std::int64_t, double, std::string>;

// The cell as the pages see it.
Json cell_json(const NumericCell& cell);
// The cell as a number: empty text is 0.0, other text must read as one (InvalidValueError
// naming `what`).
double cell_number(const NumericCell& cell, const std::string& what);

// One spending row with the read defaults: the texts empty for NULL (currency "EUR", status
// "pending" and source "manual" for NULL or empty), the dates empty for NULL, the figures
// 0.0 for NULL and the deductible share 100.0.
struct StoredSpending {
  std::int64_t id = 0;
  std::string supplier_nif;
  std::string supplier_name;
  std::string invoice_number;
  NumericCell issue_date = std::string();
  NumericCell due_date = std::string();
  std::string concept_;  // NOLINT(readability-identifier-naming): "concept" is a C++ keyword
  std::string category;
  NumericCell base = 0.0;
  NumericCell vat_rate = 0.0;
  NumericCell vat_amount = 0.0;
  NumericCell irpf_rate = 0.0;
  NumericCell irpf_amount = 0.0;
  NumericCell total = 0.0;
  NumericCell vat_deductible_pct = 100.0;
  double deductible_vat_amount = 0.0;  // the VAT amount times the deductible share, to cents
  std::string currency = "EUR";
  std::string status = "pending";
  std::string source = "manual";
  std::string source_format;
  std::string source_path;
  std::string raw_xml;
  std::string notes;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  // The twenty-four columns under their names in table order, and deductible_vat_amount
  // after vat_deductible_pct.
  Json to_dict() const;
  bool operator==(const StoredSpending&) const = default;
};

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

  // Writes the twenty-one writable columns of the spending's stored form (Spending::to_dict).
  // Without an id (absent or 0): inserts them and answers the new id. With an id: rewrites
  // them and updated_at, answering the id, or nullopt when no row has it.
  [[nodiscard]] std::optional<std::int64_t> save_spending(const Spending& spending) const;
  // Inserts the twenty-one writable columns on an open connection (inside the caller's
  // transaction) and answers the new id.
  static std::int64_t insert_spending(SQLite::Database& db, const Spending& spending);
  std::optional<StoredSpending> get_spending(std::int64_t spending_id) const;
  // Latest issue_date first, then higher id; undated last.
  std::vector<StoredSpending> get_spendings(const SpendingFilter& filter = {}) const;
  // The same rows one by one as they are read, none held.
  RowCursor<StoredSpending> read_spendings(const SpendingFilter& filter) const;
  bool update_spending_status(std::int64_t spending_id, const std::string& status) const;
  // Removes the spending and its "spending" payments together.
  bool delete_spending(std::int64_t spending_id) const;
  // A row selected as kSpendingCols with the read defaults; InvalidValueError when the VAT
  // amount or the deductible share is text that reads as no number.
  static StoredSpending row_to_spending(SQLite::Statement& row);

 private:
  Database db_;
};

}  // namespace nubelia
