#pragma once
// The CSV exports of products and customers, in the layouts their imports read back.
#include <string>

#include "services/imports/tabular_types.h"

namespace nubelia {
class CustomerStore;
class ProductStore;
}  // namespace nubelia

namespace nubelia::imports {

class MasterDataExport {
 public:
  // Done with "Exported <n> products|customers", or refused with the failure text; never throws.
  static CheckedText export_products(const std::string& output_path, const ProductStore& products);
  static CheckedText export_customers(const std::string& output_path, const CustomerStore& customers);
};

}  // namespace nubelia::imports
