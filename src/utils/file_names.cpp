#include "utils/file_names.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace nubelia {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

namespace {

namespace fs = std::filesystem;

// A place for a file: its folder's device and inode, and its name there.
using FilePlace = std::pair<FileIdentity, std::string>;

std::optional<FilePlace> place_of(const fs::path& canonical) {
  const auto folder = file_identity(canonical.parent_path().string());
  if (!folder) return std::nullopt;
  return FilePlace{*folder, canonical.filename().string()};
}

// The first name met for a file, by the file's identity and by its place.
struct Names {
  std::mutex mutex;
  std::map<FileIdentity, std::string> by_file;
  std::map<FilePlace, std::string> by_place;
};

}  // namespace

std::string process_name_of_file(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  const std::string canonical = ec ? path : resolved.string();
  const std::optional<FileIdentity> file = file_identity(canonical);
  const std::optional<FilePlace> place = place_of(canonical);
  static auto* names = new Names;  // never freed: callers may ask while the process exits
  std::lock_guard guard(names->mutex);
  // A name met before leads here while it holds this file (or, before there is a file,
  // while it is this place).
  const auto still_here = [&](const std::string& known) {
    return file ? file_identity(known) == file : place_of(known) == place;
  };
  std::string name = canonical;
  const auto by_file = file ? names->by_file.find(*file) : names->by_file.end();
  const auto by_place = place ? names->by_place.find(*place) : names->by_place.end();
  if (by_file != names->by_file.end() && still_here(by_file->second)) {
    name = by_file->second;
  } else if (by_place != names->by_place.end() && still_here(by_place->second)) {
    name = by_place->second;
  }
  if (file) names->by_file[*file] = name;
  if (place) names->by_place[*place] = name;
  return name;
}

}  // namespace nubelia
