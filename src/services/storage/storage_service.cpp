// The aggregate: the one Database and the stores over it.
#include "services/storage/storage_service.h"

namespace nubelia {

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
      numbering_(db_) {}

}  // namespace nubelia
