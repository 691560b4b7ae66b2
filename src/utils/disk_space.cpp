#include "utils/disk_space.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace nubelia {
namespace fs = std::filesystem;
namespace {

constexpr std::uintmax_t kLowSpace = 1024 * 1024;

// The code a layer attached to `e`, or an empty code.
std::error_code code_of(const std::exception& e) {
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) return sys->code();
  return {};
}

// The store passes SQLite's failures on in its own type with SQLite's message kept, so the
// message (SQLite's fixed text for SQLITE_FULL) tells where the type cannot.
bool is_sqlite_full(const std::exception& e) {
  if (const auto* sql = dynamic_cast<const SQLite::Exception*>(&e)) {
    return sql->getErrorCode() == SQLITE_FULL || (sql->getExtendedErrorCode() & 0xFF) == SQLITE_FULL;
  }
  return std::string_view(e.what()).find(sqlite3_errstr(SQLITE_FULL)) != std::string_view::npos;
}

// SQLite meets a full disk mostly as "disk I/O error" (growing its log or shared memory);
// the store passes that on by its message, as above.
bool is_io_error(const std::exception& e) {
  if (const auto* sql = dynamic_cast<const SQLite::Exception*>(&e)) return sql->getErrorCode() == SQLITE_IOERR;
  const std::error_code ec = code_of(e);
  if (ec) return ec.default_error_condition() == std::errc::io_error;
  return std::string_view(e.what()).find(sqlite3_errstr(SQLITE_IOERR)) != std::string_view::npos;
}

// The nearest existing folder at or above `folder` (the one that is about to be created
// lives on its parent's disk).
fs::path existing_folder(fs::path folder) {
  std::error_code ec;
  while (!folder.empty() && !fs::exists(folder, ec)) {
    if (folder == folder.parent_path()) break;
    folder = folder.parent_path();
  }
  return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

bool low_on_space(const fs::path& folder, std::uintmax_t needed_bytes) {
  std::error_code ec;
  const auto info = fs::space(existing_folder(folder), ec);
  return !ec && info.available < std::max(needed_bytes, kLowSpace);
}

std::string no_space_message(const fs::path& folder) { return "No space left on the disk holding " + folder.string(); }

bool is_no_space(const std::error_code& ec) {
  if (!ec) return false;
  const int value = ec.default_error_condition().value();
  return ec.default_error_condition().category() == std::generic_category() && (value == ENOSPC || value == EDQUOT);
}

bool is_no_space(const std::exception& e, const fs::path& folder, std::uintmax_t needed_bytes) {
  if (is_no_space(code_of(e)) || is_sqlite_full(e)) return true;
  return is_io_error(e) && low_on_space(folder, needed_bytes);
}

std::string failure_text(const std::exception& e, const fs::path& folder, std::uintmax_t needed_bytes) {
  return is_no_space(e, folder, needed_bytes) ? no_space_message(folder) : std::string(e.what());
}

}  // namespace nubelia
