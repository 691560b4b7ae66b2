#pragma once
// The files of the contracts folder: their names, how a copy or a signed version enters the
// folder (through a temporary file, never over an existing file) and which files the
// service may remove.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/atomic_file.h"

namespace nubelia::contract_files {

// The local time now as "YYYYMMDD_HHMMSS".
std::string file_stamp();

// Letters, digits, hyphens, blanks and underscores of the title, trimmed, first 50 characters.
std::string safe_title(std::string_view title);

// The stored file's name without folder and last extension, every `marker` replaced.
std::string derived_stem(const std::string& stored_path, std::string_view marker, std::string_view replacement);

// The name to try for attempt `n` (1, 2, ...); attempt 1 is the plain name.
using NameFor = std::function<std::string(int attempt)>;

// A name taken by another file gets "_<n>" before ".pdf".
NameFor numbered(std::string stem);

// A fresh, empty, owner-only temporary file in `folder`, removed when the object goes
// unless it was published.
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& folder);
  const std::filesystem::path& path() const { return file_.path(); }

  // Gives the file the first name of `name_for` that no file in `folder` holds yet; the
  // existing file is never replaced, even by one made at the same moment. The new path.
  std::filesystem::path publish(const std::filesystem::path& folder, const NameFor& name_for);

 private:
  TempFileBeside file_;
};

// Copies `source` (contents, permission bits, access and modification times) into `folder`
// under the first free name of `name_for`.
std::filesystem::path copy_in(const std::filesystem::path& source, const std::filesystem::path& folder,
                              const NameFor& name_for);

// Why the file is not a usable PDF (no PDF header, or the document cannot be read), or
// nullopt when it is one.
std::optional<std::string> pdf_refusal(const std::filesystem::path& path);

// True when `path` names a file that the service wrote: directly in `folder`, with a
// time-stamped name ending in ".pdf". Paths from elsewhere in a row are never removed.
bool written_here(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace nubelia::contract_files
