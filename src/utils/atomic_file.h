#pragma once
// Replacing a file so that readers and crashes only ever see the old or the new content:
// the content goes, complete and flushed, to a temporary file created owner-only in the same
// folder, which then takes the file's place in one rename (or, where no file may be
// replaced, a hard link).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nubelia {

// Throws std::system_error (naming the failing step and the path) on any failure; the
// temporary file is removed and the old file is left as it was. The new file ends with
// mode `mode` (0600 by default: owner read and write only).
void write_file_atomically(const std::filesystem::path& path, const std::string& content, unsigned mode = 0600);
// The same with the content given in parts, written one after another (never joined).
void write_file_atomically(const std::filesystem::path& path, const std::vector<std::string_view>& parts,
                           unsigned mode = 0600);

// fsync of the file at `path`, for content another writer (a stream, a library) put there
// by its name. Throws std::system_error ("Syncing <path>").
void sync_file(const std::filesystem::path& path);

// fsync of a folder, so that a rename or a new name in it survives a power cut. Throws
// std::system_error ("Syncing <folder>").
void sync_folder(const std::filesystem::path& folder);

// Puts the complete file `temporary` in `target`'s place the way write_file_atomically
// does: its content synced, one rename, the folder synced. A failure before the rename
// leaves `target` as it was (the temporary file is the caller's to remove); a failed sync
// of the folder after it leaves the new file in place and is thrown.
void rename_into_place(const std::filesystem::path& temporary, const std::filesystem::path& target);

// After `replaced` took another file's place by rename: the sync of its folder that makes
// the rename durable. The replacement stands either way, so a failure is not thrown but
// answered as the sentence to tell the user, naming `what` was replaced and the failure
// (nullopt once synced).
std::optional<std::string> sync_replacement(const std::filesystem::path& replaced, const std::string& what);

// Writes a new file through `write`, which gets a temporary path beside `wanted` with the
// same extension, and gives it the first free name of `wanted`: "<stem>_2<ext>",
// "<stem>_3<ext>", ...; an existing file is never replaced, and nobody sees a half-written
// file. The file is synced before it gets its name and the folder after, so a name answered
// is on the disk. Answers the path written; the temporary file (and a name whose folder
// could not be synced) is removed on failure, and the failure is thrown.
std::filesystem::path write_under_free_name(const std::filesystem::path& wanted,
                                            const std::function<void(const std::filesystem::path&)>& write);

// A new, empty file in `folder` named `name_start` + six random letters and digits,
// created exclusively and owner-only (mkstemp), for the caller to fill through write() or
// by its path. Removed when the object goes unless it was renamed or kept. Every failure
// throws std::system_error naming the step and the path.
class TempFileBeside {
 public:
  TempFileBeside(const std::filesystem::path& folder, const std::string& name_start);
  ~TempFileBeside();
  TempFileBeside(const TempFileBeside&) = delete;
  TempFileBeside& operator=(const TempFileBeside&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Appends through the open descriptor.
  void write(const char* data, std::size_t size);
  // Permission bits of the file (the descriptor's while it is open).
  void set_mode(unsigned mode);
  // Flushes the content to the disk and closes the descriptor.
  void sync_and_close();
  // Flushes the content to the disk and keeps the descriptor open (closing it would drop
  // the locks SQLite holds on the file meanwhile).
  void sync();
  // Closes the descriptor without a flush: for a file another writer fills by its path.
  void close();
  // Puts the file in `target`'s place in one rename (atomic within one folder); from then
  // on it is not removed.
  void rename_over(const std::filesystem::path& target);
  // The file is no longer removed when the object goes (the caller owns its path).
  void keep() { path_.clear(); }

 private:
  void abandon_descriptor();
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace nubelia
