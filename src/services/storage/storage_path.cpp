// Where the store's file lives by default.
#include <filesystem>

#include "config/data_folders.h"
#include "services/storage/database.h"

namespace nubelia {

std::string Database::resolve_db_path() {
  return (std::filesystem::path(get_data_subdir("")) / "invoices.db").string();
}

}  // namespace nubelia
