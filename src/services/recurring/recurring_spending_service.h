#pragma once
// Recurring spending templates: keeping them, listing the due ones, and storing each due
// occurrence as a spending. The spending and the template's move are one transaction,
// taken only while the template still holds the date the run read, and runs share the
// data set's recurring_generation lock with the recurring invoices: an occurrence is stored at most once.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "services/recurring/recurring_service.h"

namespace nubelia {

class RecurringSpendingService {
 public:
  // std::invalid_argument without the store or the locks of its data set.
  RecurringSpendingService(std::shared_ptr<const RecurringSpendingStore> store, std::shared_ptr<DataSetLocks> locks);

  std::int64_t create_recurring(const RecurringSpending& recurring);
  bool update_recurring(const RecurringSpending& recurring);
  bool cancel_recurring(std::int64_t recurring_id);
  bool delete_recurring(std::int64_t recurring_id);
  std::vector<RecurringSpending> get_all_recurring();
  // The stored template rows as the page lists them, by name.
  std::vector<StoredRecurringTemplate> template_rows() const;
  std::optional<RecurringSpending> get_recurring(std::int64_t recurring_id);
  std::vector<RecurringSpending> get_due_for_generation(std::optional<Day> check_date = std::nullopt);
  static LocalDateTime calculate_next_date(const RecurringSpending& recurring,
                                           std::optional<LocalDateTime> from_date = std::nullopt);

  // The spending a template gives on `day` (the fourteen keys, then the fixed amounts);
  // a refusal reason ("vat_rate_invalid") when it cannot be made. Throws for a template
  // that cannot be read.
  static Json spending_of(const RecurringSpending& recurring, Day day, std::string& refusal);
  // Stores one occurrence dated `from_date` (Madrid's today when none) and moves the
  // template on one period from that day. Never throws.
  GenerationOutcome generate_spending(const RecurringSpending& recurring, std::optional<Day> from_date = std::nullopt);
  // Every template due on `check_date`, under the data set's recurring_generation lock. Throws only
  // when the due list cannot be read.
  GenerationRun generate_all_due(std::optional<Day> check_date = std::nullopt);

 private:
  const RecurringSpendingStore& store() const { return *store_; }
  std::shared_ptr<const RecurringSpendingStore> store_;
  std::shared_ptr<DataSetLocks> locks_;
};

}  // namespace nubelia
