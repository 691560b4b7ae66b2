#pragma once
// The data-import screen: download_csv_template writes the import template of one kind
// into a folder, import_csv reads a CSV or XLSX file of one kind into the database.
#include <memory>
#include <string>

#include "api/method_registry.h"
#include "api/methods/issuing_methods.h"

namespace nubelia {
class BankAccountStore;
class CustomerStore;
class ProductStore;
}  // namespace nubelia

namespace nubelia::api {

struct CsvImportContext {
  std::shared_ptr<const ProductStore> products;
  std::shared_ptr<const CustomerStore> customers;
  std::shared_ptr<const BankAccountStore> bank_accounts;
  std::string database_path;  // no template is written over the database file
  IssuingContext issuing;     // the road of invoice files
};

void register_csv_import_methods(MethodRegistry& registry, const CsvImportContext& context);

}  // namespace nubelia::api
