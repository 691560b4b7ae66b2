// Where the store's file lives by default.
#include <filesystem>

#include "config/data_folders.h"
#include "services/storage/storage_service.h"

namespace nubelia {

std::string StorageService::resolve_db_path() {
  return (std::filesystem::path(get_data_subdir("")) / "invoices.db").string();
}

}  // namespace nubelia
