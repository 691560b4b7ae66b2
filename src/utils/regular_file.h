#pragma once
// Reading a whole file whose path comes from outside (the page, a setting). Only a regular
// file is read (links are followed first): a look by name keeps devices from being opened
// at all, the file is opened without blocking so that a FIFO put at the name meanwhile
// cannot stall the caller, the opened descriptor is checked again, and no more than a cap
// is read.
#include <cstdint>
#include <string>

namespace nubelia {

enum class RegularFileError {
  none,
  empty_path,
  not_found,
  not_a_regular_file,  // a folder, FIFO, socket or device (after following links)
  too_large,           // over the byte cap
  unreadable,          // open or read failed (permissions, I/O), or it grew while read
};

struct RegularFile {
  RegularFileError error = RegularFileError::none;
  std::string detail;       // what went wrong, for the log
  std::uintmax_t size = 0;  // the file's size in bytes, once known
  std::string bytes;        // the file's content (empty on a refusal)

  bool ok() const { return error == RegularFileError::none; }
};

// Never throws for anything about the file; every refusal is in `error` and `detail`.
RegularFile read_regular_file(const std::string& path, std::uintmax_t max_bytes);

// A short English word for the log: "not a regular file", "too large", ...
const char* regular_file_error_text(RegularFileError error);

}  // namespace nubelia
