/*
 * Decides which files a page may write, import or read, and opens the ones it may read. A path
 * text is first resolved to an absolute path without links, then compared with lists of protected
 * files and of allowed or closed folders, which are built from the data folder settings on each
 * call. Paths the user picked in a dialog widen what is allowed but never reach protected files.
 * Writing goes through page_destination and then write_page_export; reading goes through
 * page_source_rules, open_page_source and read_all, where the open descriptor stays with the
 * PageSource.
 */
#include "api/page_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include "config/data_folders.h"
#include "config/secure_config.h"
#include "utils/atomic_file.h"
#include "utils/data_folder_lock.h"

namespace nubelia::api {
namespace {

namespace fs = std::filesystem;

// The path with its folder resolved but its last part kept as named, so that a link there
// is seen as a link and not as what it points at.
std::optional<fs::path> resolve_destination(const std::string& given) {
  const fs::path named(given);
  if (given.empty() || !named.is_absolute()) return std::nullopt;
  const fs::path name = named.filename();
  // These endings leave no file name to keep, so the whole path is resolved instead. Otherwise
  // "/a/link/x.xml" becomes the target of "/a/link" with "x.xml" added unresolved.
  if (name.empty() || name == "." || name == "..") return resolve_page_path(given);
  auto folder = resolve_page_path(named.parent_path().string());
  if (!folder) return std::nullopt;
  return *folder / name;
}

// The inode number is unique only within one device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// By resolved path, and by identity for a file that exists (a hard link has another name).
bool is_protected(const fs::path& candidate, const struct stat* existing, const std::vector<fs::path>& files) {
  // The candidate must already be resolved, since it is compared as a path with each resolved
  // file. Without `existing` only that comparison runs; with it, a second name of the same file is
  // found too.
  for (const auto& file : files) {
    if (file.empty()) continue;
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(file, ec), ec);
    if (!ec && resolved == candidate) return true;
    struct stat st {};
    if (existing && ::stat(file.c_str(), &st) == 0 && same_file(st, *existing)) return true;
  }
  return false;
}

// The database with its journal files, the data folder's lock file (a file renamed over it
// would let a second process in) and the settings file (which holds the secrets too when
// no credential store answers): no page read or write reaches them.
std::vector<fs::path> protected_page_files(const std::string& database_path, const SecureConfig* config) {
  std::vector<fs::path> files;
  // For "/d/a.db" this adds the file itself, "/d/a.db-journal", "/d/a.db-wal", "/d/a.db-shm" and
  // the lock file in "/d". An empty database path adds none of them.
  if (!database_path.empty()) {
    const std::string& db = database_path;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) files.emplace_back(db + suffix);
    files.emplace_back(fs::path(db).parent_path() / kDataFolderLockName);
  }
  if (config) files.emplace_back(config->get_config_path());
  return files;
}

}  // namespace

void SaveDialogAnswers::remember(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard guard(mutex_);
  // Removing the earlier entry first keeps each path once and makes a path picked again the
  // newest, so it is the last to be dropped when the list exceeds kKept.
  std::erase(answers_, path);
  answers_.push_back(path);
  while (answers_.size() > kKept) answers_.pop_front();
}

bool SaveDialogAnswers::contains(const std::string& path) const {
  std::lock_guard guard(mutex_);
  // Compares the exact text, so callers must pass the path as the dialog gave it: "/a/../b" does
  // not match a remembered "/b".
  return !path.empty() && std::find(answers_.begin(), answers_.end(), path) != answers_.end();
}

bool SaveDialogAnswers::has_folder_containing(const fs::path& resolved) const {
  std::deque<std::string> answers;
  {
    // The list is copied under the lock and examined after it, so slow file system lookups do not
    // hold up remember() or contains() on another thread.
    std::lock_guard guard(mutex_);
    answers = answers_;
  }
  return std::any_of(answers.begin(), answers.end(), [&](const std::string& answer) {
    const auto folder = resolve_page_path(answer);
    std::error_code ec;
    // Only an answer that is an existing folder opens what lies in it; a remembered file does not
    // open its neighbours.
    return folder && fs::is_directory(*folder, ec) && path_within(resolved.string(), folder->string());
  });
}

const char* destination_reason(DestinationRefusal refusal) {
  switch (refusal) {
    case DestinationRefusal::no_path: return "no_path";
    case DestinationRefusal::unresolvable: return "unresolvable_path";
    case DestinationRefusal::protected_file: return "protected_file";
    case DestinationRefusal::protected_folder: return "protected_folder";
    case DestinationRefusal::not_a_regular_file: return "not_a_regular_file";
    case DestinationRefusal::not_allowed: return "destination_not_allowed";
  }
  // Reached only by a value outside the enum, which then gets the general refusal.
  return "destination_not_allowed";
}

std::optional<fs::path> resolve_page_path(const std::string& given) {
  // A relative path is refused because its meaning would depend on the working directory of the
  // process.
  if (given.empty() || !fs::path(given).is_absolute()) return std::nullopt;
  std::error_code ec;
  // weakly_canonical resolves the part that exists and keeps the rest, so a file still to be
  // created can be resolved as well.
  fs::path canonical = fs::weakly_canonical(fs::path(given), ec);
  if (ec || canonical.empty()) return std::nullopt;
  if (canonical.filename().empty()) canonical = canonical.parent_path();  // a trailing "/"
  return canonical;
}

// Compares whole path parts, not text: "/data/ab" is not within "/data/a", although the text
// begins the same. A path is within itself, and one that cannot be resolved is within nothing.
bool path_within(const std::string& candidate, const std::string& root) {
  namespace fs = std::filesystem;
  fs::path c(candidate), r(root);
  // Mixed absolute and relative paths have no common path.
  if (c.is_absolute() != r.is_absolute()) return false;
  std::error_code ec;
  auto rc = fs::weakly_canonical(fs::absolute(c, ec), ec);
  if (ec) return false;
  auto rr = fs::weakly_canonical(fs::absolute(r, ec), ec);
  if (ec) return false;
  auto ci = rc.begin();
  // The root's parts must all match the start of the candidate; when the candidate runs out first,
  // it lies above the root and is refused.
  for (auto ri = rr.begin(); ri != rr.end(); ++ri, ++ci) {
    if (ri->empty()) continue;  // a trailing separator of the root
    if (ci == rc.end() || *ci != *ri) return false;
  }
  return true;
}

std::vector<std::string> read_file_allowlist_roots(const DataFolders& data) {
  return canonical_data_folders(data, {"", "contracts", "archives", "reports", "invoices", "budgets"});
}

bool within_any(const fs::path& resolved, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return path_within(resolved.string(), root); });
}

// Returns only the folders that could be looked up and resolved, so the result may be shorter than
// `names` and positions do not correspond.
std::vector<std::string> canonical_data_folders(const DataFolders& data, const std::vector<std::string>& names) {
  std::vector<std::string> roots;
  for (const auto& name : names) {
    try {
      const std::string folder = data.data(name);
      if (folder.empty()) continue;
      std::error_code ec;
      auto canonical = fs::weakly_canonical(fs::absolute(folder), ec);
      if (!ec && !canonical.empty()) roots.push_back(canonical.string());
    } catch (const std::exception&) {
      // A folder that cannot be looked up allows nothing.
    }
  }
  return roots;
}

std::vector<std::string> export_folder_roots(const DataFolders& data) {
  return canonical_data_folders(data, {"exports", "reports"});
}

// Unlike canonical_data_folders, this does not catch an exception of a lookup: it reaches the
// caller instead of quietly shortening the list of closed folders.
std::vector<std::string> closed_folder_roots(const DataFolders& data, const std::string& database_path) {
  std::vector<fs::path> folders;
  folders.emplace_back(data.data());
  if (!database_path.empty()) folders.push_back(fs::path(database_path).parent_path());
  folders.emplace_back(data.backups());
  std::vector<std::string> roots;
  for (const auto& folder : folders) {
    std::error_code ec;
    if (folder.empty()) continue;
    const fs::path canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (!ec && !canonical.empty()) roots.push_back(canonical.string());
  }
  return roots;
}

namespace {

// Inside the application's own folders and not inside an export folder.
bool in_closed_folder(const fs::path& resolved, const std::vector<std::string>& closed,
                      const std::vector<std::string>& exports) {
  // The export folders are exceptions within the closed ones. With "/d" closed and "/d/exports"
  // for exports, "/d/exports/a.xml" is open and "/d/a.xml" is closed.
  return within_any(resolved, closed) && !within_any(resolved, exports);
}

}  // namespace

std::optional<DestinationRefusal> page_folder_refusal(const DataFolders& data, const std::string& database_path,
                                                      const SaveDialogAnswers& dialog_answers,
                                                      const std::string& page_folder) {
  const auto resolved = resolve_page_path(page_folder);
  if (!resolved) return DestinationRefusal::not_allowed;
  const auto exports = export_folder_roots(data);
  // The dialog answer is looked up by the text the page sent, the export folders by the resolved
  // path, because the answers are remembered unresolved.
  if (!dialog_answers.contains(page_folder) && !within_any(*resolved, exports)) return DestinationRefusal::not_allowed;
  // Even a folder the user picked: the application's own stay closed.
  if (in_closed_folder(*resolved, closed_folder_roots(data, database_path), exports))
    return DestinationRefusal::protected_folder;
  // An empty result means that the folder may be used.
  return std::nullopt;
}

fs::path write_page_export(const fs::path& wanted, const std::function<void(const fs::path&)>& write) {
  // The callback writes to the path it is given, not to `wanted`. Callers must report the path
  // returned from here as the written file.
  return write_under_free_name(wanted, write);
}

// The first test that fails names the reason, and `path` is set only when none does. Protected
// files come first so that neither a dialog answer nor an export folder can open them.
PageDestination check_destination(const std::string& page_path, const DestinationRules& rules) {
  PageDestination out;
  if (page_path.empty()) {
    out.refusal = DestinationRefusal::no_path;
    return out;
  }
  const auto resolved = resolve_destination(page_path);
  if (!resolved) {
    out.refusal = DestinationRefusal::unresolvable;
    return out;
  }
  // lstat: the name itself, not what a link there points at.
  struct stat st {};
  // A link at the destination counts as existing but not as a regular file, so it is refused
  // whatever it points at. A name that does not exist yet skips the type test.
  const bool exists = ::lstat(resolved->c_str(), &st) == 0;
  if (is_protected(*resolved, exists ? &st : nullptr, rules.protected_files)) {
    out.refusal = DestinationRefusal::protected_file;
  } else if (exists && !S_ISREG(st.st_mode)) {
    out.refusal = DestinationRefusal::not_a_regular_file;
  } else if (!(rules.dialog_answers &&
               (rules.dialog_answers->contains(page_path) || rules.dialog_answers->has_folder_containing(*resolved))) &&
             !within_any(*resolved, rules.export_roots)) {
    out.refusal = DestinationRefusal::not_allowed;
  } else if (in_closed_folder(*resolved, rules.closed_roots, rules.export_roots)) {
    // Even a save-dialog answer or a place inside a picked folder.
    out.refusal = DestinationRefusal::protected_folder;
  } else {
    out.path = *resolved;
  }
  return out;
}

PageDestination page_destination(const DataFolders& data, const std::string& database_path, const SecureConfig* config,
                                 const SaveDialogAnswers& dialog_answers, const std::string& page_path) {
  DestinationRules rules;
  rules.protected_files = protected_page_files(database_path, config);
  rules.export_roots = export_folder_roots(data);
  rules.closed_roots = closed_folder_roots(data, database_path);
  // Only a pointer is stored; it stays valid because the rules do not outlive this call.
  rules.dialog_answers = &dialog_answers;
  return check_destination(page_path, rules);
}

std::vector<std::string> import_folder_roots(const DataFolders& data) {
  std::vector<std::string> roots;
  try {
    const fs::path folder = fs::path(data.data()) / "imports";
    std::error_code ec;
    // Without an "imports" folder the list is empty, so page_import_allowed then accepts only
    // files picked in the dialog. The folder is not created here.
    if (!fs::is_directory(folder, ec)) return roots;
    const fs::path canonical = fs::canonical(folder, ec);
    if (!ec) roots.push_back(canonical.string());
  } catch (const std::exception&) {
    // No data folder: no import folder.
  }
  return roots;
}

bool page_import_allowed(const DataFolders& data, const std::string& database_path, const SecureConfig* config,
                         const SaveDialogAnswers& open_dialog_answers, const std::string& page_path) {
  // A std::string may hold a zero byte, but C calls stop at it: the text checked and the file
  // reached by the system would differ.
  if (page_path.empty() || page_path.find('\0') != std::string::npos) return false;
  const auto resolved = resolve_page_path(page_path);
  if (!resolved) return false;
  struct stat st {};
  // The path is already resolved, so stat is enough here; it supplies the identity that reveals a
  // hard link to a protected file.
  const bool exists = ::stat(resolved->c_str(), &st) == 0;
  if (is_protected(*resolved, exists ? &st : nullptr, protected_page_files(database_path, config))) return false;
  return open_dialog_answers.contains(page_path) || within_any(*resolved, import_folder_roots(data));
}

const char* page_import_refusal(const DataFolders& data, const SecureConfig* config,
                                const SaveDialogAnswers& open_dialog_answers, const std::string& page_path) {
  if (page_path.empty()) return "no_path";
  if (!page_import_allowed(data, "", config, open_dialog_answers, page_path)) return "file_not_picked";
  // A null pointer means that the import may go ahead, so callers must test the result before
  // using it as text.
  return nullptr;
}

// The source gives up its descriptor and is left with -1, so that only one of the two objects
// closes it.
PageSource::PageSource(PageSource&& other) noexcept
    : path(std::move(other.path)), size(other.size), refusal(other.refusal), fd_(std::exchange(other.fd_, -1)) {}

PageSource& PageSource::operator=(PageSource&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is replaced, or it would leak. The
    // self-assignment test above keeps the object from closing the descriptor it is about to keep.
    if (fd_ >= 0) ::close(fd_);
    path = std::move(other.path);
    size = other.size;
    refusal = other.refusal;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PageSource::~PageSource() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads at most the size measured at opening, so bytes appended later are left out. pread takes
// its own offset and leaves the descriptor's position alone, so a second call starts from the
// beginning again.
std::string PageSource::read_all() const {
  std::string data(size, '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pread(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
    // A signal interrupted the read before any data arrived; the same offset is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + path.string());
    if (n == 0) break;  // the file shrank since it was measured
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes that filled the buffer beyond what was read: 100 measured and 60 read
  // gives 60 bytes.
  data.resize(done);
  return data;
}

SourceRules page_source_rules(const DataFolders& data, const std::string& database_path, const SecureConfig* config) {
  // Reading is allowed under more folders than exporting, with the same protected files excepted.
  return {protected_page_files(database_path, config), read_file_allowlist_roots(data)};
}

PageSource open_page_source(const std::string& page_path, const SourceRules& rules) {
  PageSource out;
  // Starts as refused and is cleared only at the very end, so each early return leaves a refusal
  // in place.
  out.refusal = SourceRefusal::not_allowed;
  if (page_path.empty() || page_path.find('\0') != std::string::npos) return out;
  std::error_code ec;
  // Relative paths are accepted here and taken from the working directory, since resolve_page_path
  // alone would refuse them.
  const fs::path absolute = fs::absolute(fs::path(page_path), ec);
  if (ec) return out;
  const auto resolved = resolve_page_path(absolute.string());
  // Nothing is open yet, so protected files are compared by path only; the comparison by identity
  // follows once the descriptor is there.
  if (!resolved || !within_any(*resolved, rules.roots) || is_protected(*resolved, nullptr, rules.protected_files)) {
    return out;
  }
  out.path = *resolved;
  // O_NONBLOCK: a FIFO put there must not hold the call; it is refused below.
  const int fd = ::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // ELOOP: a link took the checked name's place after the test.
    if (errno != ELOOP) out.refusal = SourceRefusal::not_found;
    return out;
  }
  // Handed over before the next tests, so that the destructor closes the descriptor on each later
  // return.
  out.fd_ = fd;
  struct stat st {};
  // fstat measures the file actually opened, even if its name has since been given to another.
  // Folders, devices and FIFOs end here as not_found.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out.refusal = SourceRefusal::not_found;
    return out;
  }
  // A hard link to a protected file has another name but the same identity.
  if (is_protected(*resolved, &st, rules.protected_files)) return out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.refusal.reset();
  return out;
}

}  // namespace nubelia::api
