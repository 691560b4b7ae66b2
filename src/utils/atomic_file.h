#pragma once
// Replacing a file so that readers and crashes only ever see the old or the new content:
// the text goes, complete and flushed, to a temporary file created owner-only in the same
// folder, which then takes the file's place in one rename.
#include <filesystem>
#include <string>

namespace nubelia {

// Throws std::system_error (naming the failing step and the path) on any failure; the
// temporary file is removed and the old file is left as it was. The new file ends with
// mode `mode` (0600 by default: owner read and write only).
void write_file_atomically(const std::filesystem::path& path, const std::string& content, unsigned mode = 0600);

}  // namespace nubelia
