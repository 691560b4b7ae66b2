// Reads the input as a CSV file and as a workbook through the import readers, with the
// batch-invoice aliases. Any outcome but rows or a reported failure (a crash, a hang, a
// sanitizer report, an exception of an unexpected kind) is a find.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "services/imports/import_layouts.h"
#include "services/imports/invoice_rows.h"
#include "services/imports/tabular_reader.h"
#include "services/imports/xlsx_reader.h"

namespace {

namespace fs = std::filesystem;

// Removed when the run ends; never destroyed, so the exit handler that removes it can still
// read it after the static objects are gone.
const fs::path& work_folder() {
  static const fs::path* folder = [] {
    std::string pattern = (fs::temp_directory_path() / "tabular-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work_folder(), ec);
    });
    return new fs::path(pattern);
  }();
  return *folder;
}

void read_as(const fs::path& path, const std::uint8_t* data, size_t size) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  using nubelia::imports::BatchInvoiceRows;
  using nubelia::imports::ImportLayouts;
  using nubelia::imports::TabularReader;
  using nubelia::imports::XlsxReader;
  nubelia::imports::XlsxLimits limits;
  limits.max_entry_bytes = 8u << 20;  // keeps each run small; the ceilings themselves are tested
  limits.max_total_bytes = 16u << 20;
  try {
    if (TabularReader::is_xlsx(path.string())) {
      XlsxReader::iter_rows(
          path.string(), ImportLayouts::kInvoicesHeaders, &ImportLayouts::invoice_header_aliases(),
          [](const nubelia::imports::TabularRow&) { return true; }, limits);
    } else {
      TabularReader::iter_csv_rows(path.string(), ImportLayouts::kInvoicesHeaders,
                                   &ImportLayouts::invoice_header_aliases(),
                                   [](const nubelia::imports::TabularRow& row) {
                                     BatchInvoiceRows::validate_invoice_row(row, 2).discard();
                                     return true;
                                   });
    }
  } catch (const std::exception&) {
    // a refused file is an answer, not a find
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  read_as(work_folder() / "input.csv", data, size);
  read_as(work_folder() / "input.xlsx", data, size);
  return 0;
}
