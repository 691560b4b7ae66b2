#pragma once
// Budgets (quotes): numbered per series, linked to the invoices made from them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/budget.h"
#include "models/master_data.h"
#include "services/storage/database.h"
#include "services/storage/storage_records.h"

namespace nubelia {

// A stored budget: the quote as the model's reader makes it of the row, and the figures
// the row was stored with. A deposit is a share of the total the customer was quoted, so
// it is taken from these, not from the lines worked out again.
struct StoredBudget {
  Budget budget;
  double subtotal = 0.0;  // a NULL or unreadable figure reads as 0.0
  double total_amount = 0.0;
};

// A row of the budget list, its columns as the row holds them: the texts in their printed
// form ("" for NULL), the total as a number (0.0 when it reads as none) and the invoice
// links in their stored form.
struct ListedBudget {
  std::int64_t id = 0;
  std::string budget_number;
  std::string series;
  std::string issue_date;
  std::string valid_until;
  std::string customer_name;
  double total_amount = 0.0;
  std::string status;
  std::string created_at;
  StoredFigure initial_invoice_id;
  StoredFigure final_invoice_id;
};

// How an edit of a stored budget ended.
enum class BudgetEditOutcome { updated, not_found, invoiced };

class BudgetStore {
 public:
  explicit BudgetStore(Database db) : db_(std::move(db)) {}

  // Inserts the budget in its stored form (Budget::to_dict: items and banking stored as
  // JSON text with non-ASCII kept as UTF-8, the figures its lines make); its id, status
  // links and signed PDF are not taken from it. Only the columns the live table has are
  // written. The new row id.
  std::int64_t save_budget(const Budget& budget) const;
  // Rewrites the content of a stored budget from `budget` (what save_budget writes, less
  // the status and the PDF path); links, status, stamps and the PDFs stay. False when no
  // row has the id.
  bool update_budget(std::int64_t budget_id, const Budget& budget) const;
  // The same rewrite, refused ("invoiced") for a budget that an invoice was issued from (a
  // linked invoice or a conversion status): that invoice was made from the content as it
  // stands. The check and the rewrite are one transaction, so a conversion committing in
  // between is seen.
  BudgetEditOutcome edit_budget(std::int64_t budget_id, const Budget& budget) const;
  // The budget read by its model's reader (InvalidValueError for a row it refuses), with
  // its stored figures; items and banking that are no JSON read as none.
  std::optional<StoredBudget> get_budget(std::int64_t budget_id) const;
  // Newest first; every budget when the status is empty or absent.
  std::vector<ListedBudget> list_budgets(const std::optional<std::string>& status = std::nullopt) const;
  // Distinct non-empty series, descending.
  std::vector<std::string> get_budget_series() const;
  // One more than the series' highest number, at least seven digits.
  std::string get_next_budget_number(const std::string& series) const;
  // Sets the status, stamps sent_at / approved_at for "sent" / "approved", and stores
  // the signed PDF path when one is passed. False when no row has the id.
  bool update_budget_status(std::int64_t budget_id, const std::string& status,
                            const std::optional<std::string>& signed_pdf_path = std::nullopt) const;
  // Records the signed copy of the budget's PDF; status and time stamps stay as they are.
  // False when no row has the id.
  bool set_signed_pdf_path(std::int64_t budget_id, const std::string& signed_pdf_path) const;
  // Records the PDF made of the budget, when the live table has the column; status and
  // time stamps stay as they are. False when no row has the id.
  bool set_pdf_path(std::int64_t budget_id, const std::string& pdf_path) const;
  // Stamps sent_at for a budget that was e-mailed. The status becomes "sent" unless the
  // budget is already further on ("approved" or a conversion status), which it keeps; one
  // statement, so a conversion running at the same time is never undone. False when no
  // row has the id.
  bool record_budget_sent(std::int64_t budget_id) const;
  // Stores the invoice in the slot's column ("initial", "final" or "full") and marks the
  // budget "converted" when the conversion is complete. True when the link was stored.
  bool link_budget_to_invoice(std::int64_t budget_id, std::int64_t invoice_id, const std::string& slot) const;
  // The link to the invoice of `tx` and the budget's new status, inside the invoice's
  // transaction, so they are stored with the invoice or not at all. Throws StoreError when
  // the budget is not stored or the slot is unknown.
  static void record_conversion(const RecordTransaction& tx, std::int64_t budget_id, const std::string& slot,
                                const std::string& status);
  // Invoice row id -> (budget label, slot). A failed read is logged and answers what was
  // gathered, so the invoice register still shows.
  std::map<std::int64_t, std::pair<std::string, std::string>> get_invoice_budget_map() const;
  bool delete_budget(std::int64_t budget_id) const;

 private:
  Database db_;
};

}  // namespace nubelia
