/*
 * Chooses the address a page entry is loaded from. resolve_bundle_url answers with the development
 * server's address at once, or walks the candidates in order and turns the first one present into
 * a file address through path_to_file_url. When none is present it throws, with the places it
 * looked in.
 */
#include "utils/page_address.h"

#include <algorithm>
#include <cstdio>

namespace nubelia {

bool dev_mode_from_args(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--dev") return true;
  return false;
}

std::string path_to_file_url(const std::filesystem::path& path) {
  auto absolute = std::filesystem::absolute(path).lexically_normal().generic_string();
  std::string out = "file://";
  // Works byte by byte, so "é" in UTF-8 becomes "%C3%A9" and a space "%20". Unsigned, because a
  // negative char would print as more than two hex digits.
  for (unsigned char c : absolute) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-' || c == '~' || c == '/' || c == ':';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string resolve_bundle_url(bool dev_mode, const std::string& entry,
                               const std::vector<std::filesystem::path>& candidates) {
  if (dev_mode) return "http://localhost:5173/" + entry;
  for (const auto& c : candidates) {
    std::error_code ec;
    // The link itself is tested, not its target, so a dangling link counts as present. A candidate
    // whose lookup fails is passed over without throwing.
    if (std::filesystem::exists(std::filesystem::symlink_status(c, ec))) return path_to_file_url(c);
  }
  // Two candidates can name one place (the resource folder is often the executable's own);
  // a newcomer reads each place once.
  std::vector<std::string> places;
  for (const auto& c : candidates) {
    // Compared in normalised form, so "/a/b/../c" and "/a/c" are listed once.
    auto place = std::filesystem::absolute(c).lexically_normal().string();
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
  }
  std::string list = "[";
  for (size_t i = 0; i < places.size(); ++i) {
    if (i) list += ", ";
    list += "'" + places[i] + "'";
  }
  list += "]";
  throw BundleNotFound("The page bundle was not found: '" + entry +
                       "' is in none of the places looked in. The page (the user interface) is a separate "
                       "component, built apart and not included in this repository; put its built files so "
                       "that '" +
                       entry + "' lies in one of these places, then start again. Looked in: " + list);
}

}  // namespace nubelia
