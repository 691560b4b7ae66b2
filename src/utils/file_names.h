#pragma once
// One name per file for what this process keeps per file (locks, connections, caches): a
// file reached by another path (a hard link, a bind mount of its folder, a symbolic link)
// comes to the first name the process met for it, by the file's device and inode and, before
// the file exists, by its folder's and its own name. A file put in place at a name (a
// restore) keeps the name; a name that has come to hold another file than before no longer
// leads to the other names of the old one.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace nubelia {

// Which file a path names now: its device and inode (symbolic links followed); none when the
// path names nothing that can be looked at.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The name this process keeps its state of the file at `path` under (an absolute path with
// the symbolic links resolved, of this file or of another name of it).
std::string process_name_of_file(const std::string& path);

}  // namespace nubelia
