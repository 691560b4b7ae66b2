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

namespace nubelia {

class StorageService;

class SpendingService {
 public:
  // std::invalid_argument without a store.
  explicit SpendingService(std::shared_ptr<const SpendingStore> store);
  static SpendingService over(const std::shared_ptr<const StorageService>& storage);

  const SpendingStore& storage() const { return *store_; }

  // {ok, id, spending} once stored; {ok: false, reason} with "supplier_required",
  // "invalid_amount" (a base, rate or amount that is not a finite number),
  // "amount_required" or "save_failed: <error>".
  Json create_spending(const Json& payload) const;
  // The payload's keys overlay the stored row; derived amounts the payload leaves out are
  // computed again. {ok, id, spending}; {ok: false, reason} with "not_found",
  // "invalid_amount" or "save_failed: <error>".
  Json update_spending(std::int64_t spending_id, const Json& payload) const;
  std::optional<Json> get_spending(std::int64_t spending_id) const;
  // Keys status, supplier_nif, date_from, date_to, source_format and limit; others ignored.
  std::vector<Json> list_spendings(const Json& filters = nullptr) const;
  // Removes the expense and its payments. {ok, reason: ""} or {ok: false, reason: "not_found"}.
  Json delete_spending(std::int64_t spending_id) const;

 private:
  std::shared_ptr<const SpendingStore> store_;
};

}  // namespace nubelia
