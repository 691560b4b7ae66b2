/*
 * Answers budget numbering and row queries by passing each one straight to the budget store, with
 * nothing cached between calls.
 */
#include "services/budgets/budget_book.h"

#include <stdexcept>
#include <utility>

#include "services/storage/budget_store.h"

namespace nubelia {

BudgetBook::BudgetBook(std::shared_ptr<const BudgetStore> store) : store_(std::move(store)) {
  // Checked once here, so the methods below use store_ without testing it.
  if (!store_) throw std::invalid_argument("BudgetBook needs the budget store");
}

std::string BudgetBook::next_budget_number(const std::string& series) const {
  return store_->get_next_budget_number(series);
}

std::vector<std::string> BudgetBook::budget_series() const { return store_->get_budget_series(); }

std::optional<StoredBudget> BudgetBook::budget_row(std::int64_t budget_id) const {
  return store_->get_budget(budget_id);
}

}  // namespace nubelia
