#include "utils/page_address.h"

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
    if (std::filesystem::exists(std::filesystem::symlink_status(c, ec))) return path_to_file_url(c);
  }
  std::string list = "[";
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i) list += ", ";
    list += "'" + candidates[i].string() + "'";
  }
  list += "]";
  throw BundleNotFound("Page bundle entry '" + entry +
                       "' not found: the page bundle has to be built first. Looked in: " + list);
}

}  // namespace nubelia
