#pragma once
// The import layouts: the column keys of products, customers and bank accounts, and the
// batch-invoice layout with its Spanish labels, header aliases, coded values and the
// option texts its template offers.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/imports/tabular_types.h"

namespace nubelia::imports {

// One column of the batch-invoice layout: its key, its Spanish header, and the width and
// number format ("" for the general one) its template gives it.
struct InvoiceColumn {
  std::string key;
  std::string label;
  double width;
  std::string format;
};

class ImportLayouts {
 public:
  static const std::vector<std::string> kProductsHeaders;
  static const std::vector<std::string> kCustomersHeaders;
  static const std::vector<std::string> kBanksHeaders;
  // The batch-invoice columns in file order; the two header lists are their keys and labels.
  static const std::vector<InvoiceColumn> kInvoiceColumns;
  static const std::vector<std::string> kInvoicesHeaders;
  static const std::vector<std::string> kInvoicesHeadersEs;
  static const std::array<std::string_view, 2> kShippingChannelValues;
  static const std::array<std::string_view, 2> kRecipientTypeValues;
  static const std::vector<std::string> kClaveRegimenValues;
  static const HeaderAliases& invoice_header_aliases();
  // Option texts of the coded batch-invoice columns, in the order they are offered.
  static const std::vector<std::pair<std::string, std::vector<std::string>>>& xlsx_dropdowns();
  static const std::vector<std::string>& xlsx_clave_regimen_options();
  static constexpr int kXlsxValidationRows = 1000;
};

}  // namespace nubelia::imports
