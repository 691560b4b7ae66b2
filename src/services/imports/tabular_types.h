#pragma once
// What every class of the tabular imports shares: the row as the readers deliver it, the
// header aliases, the failures and ceilings of the readers, and the checked results of
// the row checks, imports, exports and templates. The classes themselves keep no state:
// every operation is static, so page calls on several threads share nothing.
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "utils/errors.h"
#include "utils/outcome.h"

namespace nubelia::imports {

// One data row: canonical column name (or the file's own header) to trimmed cell text.
using TabularRow = std::map<std::string, std::string, std::less<>>;
// Normalised header label to canonical column name.
using HeaderAliases = std::map<std::string, std::string, std::less<>>;
// Called once per delivered row; answering false stops the reading.
using RowVisitor = std::function<bool(const TabularRow&)>;

// CSV text that breaks the reader's rules; reported apart from other failures.
class CsvFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A cell that does not read as a number after cleaning.
class InvalidNumberError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// A workbook refused before or while reading: damaged, hostile or over a size limit.
class WorkbookError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ceilings of every import read through iter_rows(), CSV or XLSX: the data rows after the
// header, and the file's own bytes. A file over either is refused before a row is stored.
inline constexpr std::uint64_t kMaxImportRows = 100'000;
inline constexpr std::uint64_t kMaxImportBytes = 64ull << 20;  // 64 MiB

// A file over an import ceiling. `reason` is "too_many_rows" or "file_too_large"; the text
// names the ceiling.
class ImportLimitError : public std::runtime_error {
 public:
  ImportLimitError(std::string reason, const std::string& what)
      : std::runtime_error(what), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The observer of an import's progress (the page's progress events): told the number of
// rows handled so far. It only hears; nothing of the import depends on it.
using ImportProgressObserver = std::function<void(std::int64_t rows)>;

// Ceilings for workbooks that come from outside (zip bombs, entity attacks, huge sheets).
struct XlsxLimits {
  std::uint64_t max_entries = 10'000;
  std::uint64_t max_entry_bytes = 256ull << 20;  // one inflated part
  std::uint64_t max_total_bytes = 512ull << 20;  // every part read, inflated
  std::uint64_t max_ratio = 200;                 // inflated / compressed, for parts over 1 MiB
  std::uint64_t max_rows = 1'048'576;
  std::uint64_t max_cells = 20'000'000;
  std::uint64_t max_shared_strings = 5'000'000;
};

// Why a value, a row or a file of the imports was refused.
enum class ImportRefusal {
  missing,       // a required value is empty
  invalid,       // a value of the wrong form or out of range
  duplicate,     // a value an earlier row of the file already had
  write_failed,  // a file could not be written
};
// The check of a row or a value: done, or the refusal with its text.
using Check = Outcome<void, ImportRefusal>;
// A check or a file operation that says something when done: the control letter of a tax
// number, the message of an export, the folder of the templates.
using CheckedText = Outcome<std::string, ImportRefusal>;
// The result of an import: (rows stored, error lines in the order they arose).
using ImportResult = std::pair<int, std::vector<std::string>>;

}  // namespace nubelia::imports
