#pragma once
// Replacing a file so that readers and crashes only ever see the old or the new content:
// the content goes, complete and flushed, to a temporary file created owner-only in the same
// folder, which then takes the file's place in one rename (or, where no file may be
// replaced, a hard link).
#include <cstddef>
#include <filesystem>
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
