#pragma once
// The CSV export of the data screen: the stored invoices, products and customers, one file
// of each kind in a folder the caller has checked, named "<kind>_<local time>.csv".
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "utils/outcome.h"

namespace nubelia {

class CustomerStore;
class InvoiceStore;
class ProductStore;

enum class ExportRefusal {
  folder_not_made,  // the folder was missing and could not be made; the text names why
  no_space,         // the disk holding the folder is full
};

// The file names written, invoices first, then products, then customers; a kind the store
// holds none of gets no file.
struct DatabaseExport {
  std::vector<std::string> files;
  bool operator==(const DatabaseExport&) const = default;
};

using ExportOutcome = Outcome<DatabaseExport, ExportRefusal>;

class DatabaseExporter {
 public:
  // std::invalid_argument when a store is missing.
  DatabaseExporter(std::shared_ptr<const InvoiceStore> invoices, std::shared_ptr<const ProductStore> products,
                   std::shared_ptr<const CustomerStore> customers);

  // Writes the files into `folder` (made when missing). Each file is written whole under a
  // free name, so an existing file is never replaced; the invoices go to their file as they
  // are read, so the store's size never sits in memory. Failures other than the refusals
  // are thrown.
  ExportOutcome write_csv_files(const std::filesystem::path& folder) const;

 private:
  std::shared_ptr<const InvoiceStore> invoices_;
  std::shared_ptr<const ProductStore> products_;
  std::shared_ptr<const CustomerStore> customers_;
};

}  // namespace nubelia
