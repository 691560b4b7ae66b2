#pragma once
// The budgets' numbering and their stored rows, read without the documents' services, so
// the page's numbering still answers when those could not be built.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace nubelia {

class BudgetStore;

class BudgetBook {
 public:
  // std::invalid_argument when the store is missing.
  explicit BudgetBook(std::shared_ptr<const BudgetStore> store);

  // One more than the series' highest number, at least seven digits.
  std::string next_budget_number(const std::string& series) const;
  // Distinct non-empty series, descending.
  std::vector<std::string> budget_series() const;
  // The stored row: every column under its name, then items and banking decoded.
  std::optional<Json> budget_row(std::int64_t budget_id) const;

 private:
  std::shared_ptr<const BudgetStore> store_;
};

}  // namespace nubelia
