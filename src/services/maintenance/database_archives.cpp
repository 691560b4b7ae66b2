// The archives a split leaves: listed, read, noted and deleted. Deletion takes only an
// archive file that lies directly in the archive folder, never the live database, a link,
// or any other file, whatever path it is given.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>

#include "services/maintenance/database_manager.h"
#include "services/maintenance/maintenance_internal.h"
#include "services/storage/database.h"
#include "services/storage/invoice_archives.h"
#include "services/storage/split_files.h"

namespace nubelia {
namespace fs = std::filesystem;
using maintenance_detail::logger;

namespace {

// The time stamp between prefix and suffix, with the counter a second split within the
// same second adds.
const std::regex kArchiveStamp(R"((\d{8}_\d{6})(_\d+)?)");

// "%Y-%m-%d %H:%M" from the name's "%Y%m%d_%H%M%S"; "Unknown" when it holds none.
std::string created_at(const std::string& name) {
  const std::string stamp =
      name.substr(kArchivePrefix.size(), name.size() - kArchivePrefix.size() - kArchiveSuffix.size());
  std::smatch match;
  if (!std::regex_match(stamp, match, kArchiveStamp)) return "Unknown";
  const std::string text = match[1].str();
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y%m%d_%H%M%S", &tm);
  if (end == nullptr || *end != '\0') return "Unknown";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::int64_t invoice_count(const fs::path& path) {
  try {
    return archive_invoice_count(path.string());
  } catch (const std::exception&) {
    return 0;  // not a database, or not one of ours: listed without a count
  }
}

}  // namespace

std::vector<fs::path> maintenance_detail::remove_archive_names_of_live_file(const fs::path& live,
                                                                            const fs::path& folder) {
  std::vector<fs::path> removed;
  std::error_code ec;
  if (!fs::exists(live, ec)) return removed;
  for (const std::string& name : archive_names(folder.string())) {
    const fs::path path = folder / name;
    if (!fs::equivalent(path, live, ec) || ec) continue;
    if (fs::remove(path, ec)) {
      logger()->info("Removed {}: a second name of the live database that a split left when it stopped", path.string());
      removed.push_back(path);
    }
  }
  return removed;
}

DatabaseManager::ArchiveNoting DatabaseManager::note_unnoted_archives() const {
  ArchiveNoting out;
  const std::vector<std::string> names = archive_names(archive_dir_);
  if (names.empty()) return out;
  const Database live(db_path_);
  const std::set<std::string> noted = noted_archive_names(live);
  for (const std::string& name : names) {
    if (noted.contains(name)) continue;
    const fs::path path = fs::path(archive_dir_) / name;
    std::vector<ArchivedRecord> records;
    try {
      records = archived_records(path.string());
    } catch (const std::exception& e) {
      logger()->warn(
          "The archive {} could not be read ({}); skipped. The invoice numbers only it holds are not refused until "
          "a later start reads it",
          path.string(), e.what());
      out.unreadable.push_back(name);
      continue;
    }
    try {
      note_archive_numbers(live, name, records);
    } catch (const std::exception& e) {
      logger()->error("The invoice numbers of the archive {} could not be noted ({}); a later start tries again",
                      path.string(), e.what());
      out.unreadable.push_back(name);
      continue;
    }
    logger()->info("Noted the invoice numbers of the archive {} ({} records)", path.string(), records.size());
    out.noted.push_back(name);
  }
  return out;
}

std::vector<Json> DatabaseManager::list_archives() const {
  std::vector<Json> out;
  for (const auto& entry : fs::directory_iterator(archive_dir_)) {
    const std::string name = entry.path().filename().string();
    if (!is_archive_name(name)) continue;
    const fs::path path = fs::path(archive_dir_) / name;
    out.push_back(Json{{"filename", name},
                       {"path", path.string()},
                       {"size_mb", static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0)},
                       {"created_at", created_at(name)},
                       {"invoice_count", invoice_count(path)}});
  }
  std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a["filename"].get<std::string>() > b["filename"].get<std::string>();
  });
  return out;
}

std::vector<ArchivedInvoice> DatabaseManager::get_archive_invoices(const std::string& archive_path) const {
  if (!fs::exists(archive_path)) return {};
  try {
    return archive_invoices(archive_path);
  } catch (const std::exception& e) {
    logger()->error("Failed to read archive: {}", e.what());
    return {};
  }
}

bool DatabaseManager::delete_archive(const std::string& archive_path) const {
  std::error_code ec;
  const fs::path given(archive_path);
  if (!fs::exists(fs::symlink_status(given, ec))) return false;
  // The path must name, without any link, an archive file that lies directly in the
  // archive folder and is not the live database.
  const fs::path folder = fs::canonical(archive_dir_, ec);
  const fs::path parent = ec ? fs::path() : fs::canonical(fs::absolute(given).parent_path(), ec);
  const bool inside = !ec && !folder.empty() && parent == folder && is_archive_name(given.filename().string()) &&
                      fs::is_regular_file(fs::symlink_status(given, ec)) && !ec && !fs::equivalent(given, db_path_, ec);
  if (!inside) {
    logger()->error("Attempted to delete file outside archive directory");
    return false;
  }
  if (!fs::remove(given, ec) || ec) {
    logger()->error("Failed to delete archive: {}", ec ? ec.message() : std::string("the file vanished"));
    return false;
  }
  // The archive's own log or journal, when a reader left one, goes with it: a later
  // archive of the same name must never meet it.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::error_code side;
    fs::remove(given.string() + suffix, side);
    if (side) logger()->warn("Removing {}{} failed: {}", archive_path, suffix, side.message());
  }
  logger()->info("Deleted archive: {}", archive_path);
  return true;
}

}  // namespace nubelia
