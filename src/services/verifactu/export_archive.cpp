/*
 * Prepares the texts that go into an export archive and sees that the ZIP is closed.
 * append_csv_record passes each field through csv_field, while write_all runs the caller's
 * callback and closes the archive on success and on failure.
 */
#include "services/verifactu/export_archive.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "utils/logging.h"
#include "utils/text.h"

namespace nubelia {
namespace {

std::string strip_underscores(const std::string& s) {
  auto b = s.find_first_not_of('_');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of('_') - b + 1);
}

}  // namespace

std::string csv_field(const std::string& text) {
  const std::string value = spreadsheet_cell_text(text);
  if (value.find_first_of(";\"\r\n") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void append_csv_record(std::string& csv, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) csv += ';';
    csv += csv_field(fields[i]);
  }
  csv += "\r\n";
}

std::string safe_filename(const std::optional<std::string>& raw, const std::string& fallback) {
  std::string text = strip(raw.value_or(""));
  std::string out;
  bool in_run = false;
  for (unsigned char c : text) {
    bool safe =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (safe) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      // One "_" stands for the whole run, so the several bytes of an accented UTF-8 letter give a
      // single one: "/Caja 1/" becomes "_Caja_1_", then "Caja_1".
      out += '_';
      in_run = true;
    }
  }
  out = strip_underscores(out);
  return out.empty() ? fallback : out;
}

std::string local_time_text(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  // The argument order is the reverse of localtime_r; both fill the local tm, not a shared buffer.
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

void write_all(ZipWriter& zip, const std::function<void()>& add_entries) {
  try {
    add_entries();
  } catch (...) {
    // A second failure while closing is only logged, so the rethrow below still passes on the
    // first one.
    try {
      zip.close();
    } catch (const std::exception&) {
      log_swallowed(*get_logger("services.export_archive"), "Closing the archive after a failed write");
    }
    throw;
  }
  // Outside the try, so a failing close reaches the caller and is not attempted twice.
  zip.close();
}

}  // namespace nubelia
