/*
 * Writes files through a temporary neighbour that takes its final name only once its content has
 * been flushed. write_file_atomically drives one TempFileBeside through write, set_mode,
 * sync_and_close and rename_over, and the object's destructor removes the temporary file if one of
 * these steps throws. write_under_free_name uses a temporary path of its own and tries a hard link
 * first, because it must not replace a file. A failed folder sync is thrown, logged or answered as
 * a sentence, depending on the function.
 */
#include "utils/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

#include "utils/logging.h"

namespace nubelia {
namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void sync_opened(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) fail(errno, "Opening " + path.string());
  const int rc = ::fsync(fd);
  // close may overwrite errno, so the value fsync left is saved first.
  const int err = errno;
  ::close(fd);
  if (rc != 0) fail(err, "Syncing " + path.string());
}

// A bare name such as "a.txt" has no parent path, and an empty path cannot be opened, so the
// current folder stands in.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}
}  // namespace

TempFileBeside::TempFileBeside(const std::filesystem::path& folder, const std::string& name_start) {
  const std::string pattern = (folder / (name_start + "XXXXXX")).string();
  // mkstemp replaces the six X in place, so it needs a writable, null-terminated buffer; the real
  // name is read back from it below.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp creates the file with mode 0600 and O_EXCL, so it is never readable by others
  // and never an existing file.
  fd_ = ::mkstemp(name.data());
  if (fd_ < 0) fail(errno, "cannot create a temporary file in " + folder.string());
  path_ = name.data();
}

// An empty path_ means rename_over or keep has released the file. The removal uses the error_code
// form because a destructor must not throw.
TempFileBeside::~TempFileBeside() {
  if (fd_ >= 0) ::close(fd_);
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (ec) get_logger("utils.atomic_file")->warn("Temporary file {} left behind: {}", path_.string(), ec.message());
}

void TempFileBeside::abandon_descriptor() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TempFileBeside::write(const char* data, std::size_t size) {
  // write may take fewer bytes than asked: if a first call takes 4096 of 10000, data moves on by
  // 4096 and 5904 remain for the next round.
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write " + path_.string());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void TempFileBeside::set_mode(unsigned mode) {
  const int rc =
      fd_ >= 0 ? ::fchmod(fd_, static_cast<mode_t>(mode)) : ::chmod(path_.c_str(), static_cast<mode_t>(mode));
  if (rc != 0) fail(errno, "cannot set permissions of " + path_.string());
}

void TempFileBeside::sync_and_close() {
  sync();
  close();
}

// Needs the descriptor still open: after close, fd_ is -1 and fsync fails, which throws.
void TempFileBeside::sync() {
  if (::fsync(fd_) != 0) fail(errno, "cannot flush " + path_.string());
}

void TempFileBeside::close() {
  const int fd = fd_;
  // Cleared before the call, so the destructor does not close the same number again if this close
  // fails and throws.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) fail(errno, "cannot close " + path_.string());
}

void TempFileBeside::rename_over(const std::filesystem::path& target) {
  abandon_descriptor();
  if (::rename(path_.c_str(), target.c_str()) != 0) fail(errno, "cannot replace " + target.string());
  // Reached only after the rename worked; until then path_ still names the temporary file, and the
  // destructor removes it.
  path_.clear();
}

void write_file_atomically(const std::filesystem::path& path, const std::string& content, unsigned mode) {
  write_file_atomically(path, std::vector<std::string_view>{content}, mode);
}

void write_file_atomically(const std::filesystem::path& path, const std::vector<std::string_view>& parts,
                           unsigned mode) {
  const auto dir = folder_of(path);
  TempFileBeside temp(dir, "." + path.filename().string() + ".");
  for (const std::string_view part : parts) temp.write(part.data(), part.size());
  // Mode and content are settled before the rename, so the target name never shows a half-written
  // file or one with the temporary permissions.
  temp.set_mode(mode);
  temp.sync_and_close();
  temp.rename_over(path);
  // Make the rename itself durable; a failure here leaves the new file in place.
  try {
    sync_folder(dir);
  } catch (const std::exception&) {
    log_swallowed(*get_logger("utils.atomic_file"), "Syncing the folder of " + path.string());
  }
}

void sync_file(const std::filesystem::path& path) { sync_opened(path, O_RDONLY); }

void sync_folder(const std::filesystem::path& folder) {
  sync_opened(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY);
}

void rename_into_place(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  // Without this sync, a power cut after the rename could leave the target's name on content that
  // never reached the disk.
  sync_file(temporary);
  if (::rename(temporary.c_str(), target.c_str()) != 0) fail(errno, "cannot replace " + target.string());
  sync_folder(folder_of(target));
}

std::optional<std::string> sync_replacement(const std::filesystem::path& replaced, const std::string& what) {
  try {
    sync_folder(folder_of(replaced));
    return std::nullopt;
  } catch (const std::exception& e) {
    get_logger("utils.atomic_file")->error("{} was replaced, but the rename may not be durable: {}", what, e.what());
    return what + " was replaced, but its folder could not be synced (" + e.what() +
           "): until the system writes it out, a power cut may bring back the replaced file.";
  }
}

std::filesystem::path write_under_free_name(const std::filesystem::path& wanted,
                                            const std::function<void(const std::filesystem::path&)>& write) {
  // For "out/report.pdf", 1 gives that name itself and 2 gives "out/report_2.pdf".
  const auto numbered = [&](int n) {
    if (n == 1) return wanted;
    return wanted.parent_path() / (wanted.stem().string() + "_" + std::to_string(n) + wanted.extension().string());
  };
  std::random_device random;
  const std::filesystem::path temporary =
      wanted.parent_path() /
      ("." + wanted.stem().string() + "." + std::to_string(random()) + ".part" + wanted.extension().string());
  // The answer is ok only once the file and its name are on the disk; a name whose folder
  // could not be synced goes again, so a failed answer leaves no export behind.
  const auto synced_name = [&](const std::filesystem::path& candidate) {
    try {
      sync_folder(wanted.parent_path());
    } catch (...) {
      std::error_code ignored;
      std::filesystem::remove(candidate, ignored);
      throw;
    }
    return candidate;
  };
  try {
    write(temporary);
    sync_file(temporary);
    for (int n = 1;; ++n) {
      const std::filesystem::path candidate = numbered(n);
      std::error_code ec;
      // A hard link fails when the name is taken, so no file there is replaced.
      std::filesystem::create_hard_link(temporary, candidate, ec);
      // The file now has two names, and dropping the temporary one leaves the content under the
      // candidate.
      if (!ec) {
        std::filesystem::remove(temporary, ec);
        return synced_name(candidate);
      }
      if (ec == std::errc::file_exists) continue;
      // A file system without hard links: rename onto a name seen free.
      if (std::filesystem::symlink_status(candidate, ec).type() == std::filesystem::file_type::not_found) {
        std::filesystem::rename(temporary, candidate);
        return synced_name(candidate);
      }
    }
  } catch (...) {
    // After a successful rename there is nothing left to remove here. The error_code form keeps
    // the first exception as the one rethrown.
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
    throw;
  }
}

}  // namespace nubelia
