#pragma once
// Expenses (received invoices): the checks a new expense must pass, edits merged onto the
// stored row so the record derives its amounts again, listing, reading and deleting. An
// expense has no chain and no AEAT submission; the record computes its amounts, this
// service only validates and stores.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "services/storage/spending_store.h"
#include "utils/json.h"
#include "utils/outcome.h"

namespace nubelia {

class StorageService;

// Why an expense was not stored.
enum class SpendingRefusal {
  supplier_required,  // neither a supplier name nor a NIF
  invalid_nif,
  invalid_amount,       // a base, rate or amount that is not a number (form_values::decimal)
  amount_out_of_range,  // a base, VAT, IRPF or total over 12 whole digits
  amount_required,      // no positive base and no positive total
  not_found,
  save_failed,  // the store failed; the text says why
};
// The expense as stored: its id and row (none when it cannot be read back).
struct SavedSpending {
  std::int64_t id = 0;
  std::optional<StoredSpending> spending;
  bool operator==(const SavedSpending&) const = default;
};
using SpendingSaved = Outcome<SavedSpending, SpendingRefusal>;

class SpendingService {
 public:
  // std::invalid_argument without a store.
  explicit SpendingService(std::shared_ptr<const SpendingStore> store);
  static SpendingService over(const std::shared_ptr<const StorageService>& storage);

  const SpendingStore& storage() const { return *store_; }

  // Each figure the payload gives is read as every road reads an amount; null leaves it to
  // its default or to be derived. Refused, in this order: supplier_required, invalid_nif,
  // invalid_amount, amount_out_of_range (of the figures as the record completes them),
  // amount_required, save_failed.
  SpendingSaved create_spending(const Json& payload) const;
  // The payload's keys overlay the stored row; derived amounts the payload leaves out are
  // computed again. Refused: not_found, invalid_nif, invalid_amount, amount_out_of_range,
  // save_failed.
  SpendingSaved update_spending(std::int64_t spending_id, const Json& payload) const;
  std::optional<StoredSpending> get_spending(std::int64_t spending_id) const;
  // Keys status, supplier_nif, date_from, date_to, source_format and limit; others ignored.
  std::vector<StoredSpending> list_spendings(const Json& filters = nullptr) const;
  // Removes the expense and its payments; false when there was none.
  bool delete_spending(std::int64_t spending_id) const;

 private:
  std::shared_ptr<const SpendingStore> store_;
};

}  // namespace nubelia
