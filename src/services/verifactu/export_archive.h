#pragma once
// What the export archives share: the ZIP being written, CSV fields and the local time
// text of a manifest.
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/zip_writer.h"

namespace nubelia {

// ";"-separated CSV field as spreadsheet_cell_text (utils/text.h) gives it: quoted (inner
// quotes doubled) only when it holds ";", a quote, CR or LF.
std::string csv_field(const std::string& value);

// One CSV record: fields as csv_field gives them, ";" between, CR LF at the end.
void append_csv_record(std::string& csv, const std::vector<std::string>& fields);

// Entry file name: blanks trimmed, runs of characters other than A-Z a-z 0-9 . _ -
// replaced by one "_", "_" trimmed from the ends; `fallback` when nothing is left.
std::string safe_filename(const std::optional<std::string>& raw, const std::string& fallback);

// Local date and time to the second, ISO 8601 without offset.
std::string local_time_text(std::time_t t);

// Runs `add_entries` and closes the archive. When it fails, the entries added so far
// are still written out, and the failure is passed on.
void write_all(ZipWriter& zip, const std::function<void()>& add_entries);

}  // namespace nubelia
