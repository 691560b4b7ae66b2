#pragma once
// The imports of products, customers and saved bank accounts from CSV or XLSX files into
// their stores, with the check of each kind's rows.
#include <string>
#include <string_view>

#include "services/imports/tabular_types.h"

namespace nubelia {
class BankAccountStore;
class CustomerStore;
class ProductStore;
}  // namespace nubelia

namespace nubelia::imports {

class MasterDataImport {
 public:
  // Each stores the valid rows (insert or update) in one transaction, a savepoint per row,
  // and never throws: a row the store refuses is listed and the rest are stored. Customer
  // NIFs are stored in normalize_nif form, as the page stores them.
  // `progress`, when given, hears every kImportProgressStep rows.
  static constexpr int kImportProgressStep = 100;
  static ImportResult import_products(const std::string& csv_path, const ProductStore& products,
                                      bool allow_stock = true, const ImportProgressObserver& progress = {});
  static ImportResult import_customers(const std::string& csv_path, const CustomerStore& customers,
                                       const ImportProgressObserver& progress = {});
  // An empty issuer NIF is refused with one "Error: " line: an account belongs to an issuer.
  static ImportResult import_banks(const std::string& file_path, const BankAccountStore& accounts,
                                   const std::string& issuer_nif, const std::string& issuer_name,
                                   const ImportProgressObserver& progress = {});
  static Check validate_product_row(const TabularRow& row);
  static Check validate_customer_row(const TabularRow& row);
  static Check validate_bank_row(const TabularRow& row);
  // Upper case, without blanks and hyphens.
  static std::string normalise_iban(std::string_view raw);
};

}  // namespace nubelia::imports
