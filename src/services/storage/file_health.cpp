#include "services/storage/file_health.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <map>
#include <mutex>

#include "services/storage/store_error.h"

namespace nubelia {
namespace {

struct Noted {
  dev_t device = 0;
  ino_t inode = 0;
  std::string detail;
};

std::mutex& noted_lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, Noted>& noted() {
  static std::map<std::string, Noted> m;
  return m;
}
// Issuing asks on every invoice: without any damage noted it looks no further.
std::atomic<bool> any_noted{false};

std::optional<struct stat> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

constexpr int kProblemsKept = 5;

}  // namespace

std::optional<std::string> check_database_file(const std::string& path) try {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  // integrity_check rather than quick_check: only it compares each index with its table,
  // and a damaged index entry is what makes every later insert fail.
  SQLite::Statement check(db, "PRAGMA integrity_check(" + std::to_string(kProblemsKept) + ")");
  std::string problems;
  while (check.executeStep()) {
    const std::string line = check.getColumn(0).getString();
    if (line != "ok") problems += (problems.empty() ? "" : "; ") + line;
  }
  if (problems.empty()) return std::nullopt;
  return problems;
} catch (const SQLite::Exception& e) {
  // A file too damaged to be read through is damaged; anything else is the caller's.
  const int code = e.getErrorCode() & 0xff;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return std::string(e.what());
  throw StoreError(e);
}

void note_database_damage(const std::string& path, const std::string& detail) {
  const auto st = file_identity(path);
  std::lock_guard guard(noted_lock());
  noted()[path] = Noted{st ? st->st_dev : 0, st ? st->st_ino : 0, detail};
  any_noted = true;
}

std::optional<std::string> database_damage(const std::string& path) {
  if (!any_noted) return std::nullopt;
  std::lock_guard guard(noted_lock());
  auto it = noted().find(path);
  if (it == noted().end()) return std::nullopt;
  const auto st = file_identity(path);
  if (!st || st->st_dev != it->second.device || st->st_ino != it->second.inode) {
    noted().erase(it);
    return std::nullopt;
  }
  return it->second.detail;
}

}  // namespace nubelia
