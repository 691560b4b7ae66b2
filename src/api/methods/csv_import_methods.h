#pragma once
// The data-import screen: download_csv_template writes the import template of one kind
// into a folder, import_csv reads a CSV or XLSX file of one kind into the database.
#include <string>

#include "api/method_registry.h"
#include "api/methods/batch_methods.h"

namespace nubelia::api {

struct CsvImportContext {
  FileImportContext files;    // the imports, the import folder, the page
  std::string database_path;  // no template is written over the database file
};

void register_csv_import_methods(MethodRegistry& registry, const CsvImportContext& context);

}  // namespace nubelia::api
