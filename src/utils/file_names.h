#pragma once
// One name per file for what this process keeps per file (locks, connections, caches): a
// file reached by another path (a hard link, a bind mount of its folder, a symbolic link)
// comes to the first name the process met for it, by the file's device and inode and, before
// the file exists, by its folder's and its own name. A file put in place at a name (a
// restore) keeps the name; a name that has come to hold another file than before no longer
// leads to the other names of the old one.
#include <string>

namespace nubelia {

// The name this process keeps its state of the file at `path` under (an absolute path with
// the symbolic links resolved, of this file or of another name of it).
std::string process_name_of_file(const std::string& path);

}  // namespace nubelia
