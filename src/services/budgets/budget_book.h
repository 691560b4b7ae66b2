#pragma once
// The budgets' numbering and their stored rows, read without the documents' services, so
// the page's numbering still answers when those could not be built.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/storage/budget_store.h"

namespace nubelia {

class BudgetBook {
 public:
  // std::invalid_argument when the store is missing.
  explicit BudgetBook(std::shared_ptr<const BudgetStore> store);

  // One more than the series' highest number, at least seven digits.
  std::string next_budget_number(const std::string& series) const;
  // Distinct non-empty series, descending.
  std::vector<std::string> budget_series() const;
  // The stored budget with the figures it was stored with.
  std::optional<StoredBudget> budget_row(std::int64_t budget_id) const;

 private:
  std::shared_ptr<const BudgetStore> store_;
};

}  // namespace nubelia
