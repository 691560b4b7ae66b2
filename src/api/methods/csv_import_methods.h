#pragma once
// The data-import screen: download_csv_template writes the import template of one kind
// into a folder, import_csv reads a CSV or XLSX file of one kind into the database.
#include <memory>

#include "api/method_registry.h"
#include "api/methods/issuing_methods.h"

namespace nubelia {
class StorageService;
}

namespace nubelia::api {

struct CsvImportContext {
  std::shared_ptr<StorageService> storage;  // products, customers, saved bank accounts
  IssuingContext issuing;                   // the road of invoice files
};

void register_csv_import_methods(MethodRegistry& registry, const CsvImportContext& context);

}  // namespace nubelia::api
