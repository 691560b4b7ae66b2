// The aggregate: the one Database and the stores over it.
#include "services/storage/storage_service.h"

#include "services/storage/data_set_locks.h"

namespace nubelia {

// Every store is built from db_, so db_ must stay the first member in the header: members are
// initialised in declaration order, not in the order of this list.
StorageService::StorageService(const std::string& db_path)
    : db_(db_path),
      customers_(db_),
      products_(db_),
      bank_accounts_(db_),
      events_(db_),
      uptime_(db_),
      statistics_(db_),
      submissions_(db_),
      issuers_(db_),
      invoices_(db_),
      numbering_(db_),
      budgets_(db_),
      contracts_(db_),
      stock_ledger_(db_),
      payments_(db_),
      recurring_invoices_(db_),
      spendings_(db_),
      recurring_spendings_(db_) {}

// The result shares ownership of the aggregate and merely points at the locks, so it keeps the
// aggregate alive and never deletes the locks. The owner must not be null.
std::shared_ptr<DataSetLocks> share_data_set_locks(const std::shared_ptr<const StorageService>& owner) {
  return std::shared_ptr<DataSetLocks>(owner, &Database::data_set_locks(owner->database().path()));
}

}  // namespace nubelia
