/*
 * Replaces {{name}} placeholders in a text with values from a JSON object, in one pass from left
 * to right. Only names on a fixed list that the object also holds are filled; other placeholders
 * stay as written, braces included. Inserted values are not scanned again.
 */
#include "api/methods/declaration_fields.h"

#include <array>
#include <string_view>
#include "utils/json.h"

namespace nubelia::api {
namespace {

constexpr std::array<std::string_view, 5> kFields = {"producer_name", "producer_nif", "system_name", "system_id",
                                                     "version"};

bool is_field(std::string_view key) {
  for (std::string_view field : kFields) {
    if (key == field) return true;
  }
  return false;
}

}  // namespace

std::string fill_declaration_fields(const std::string& text, const Json& identity) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find("{{", at);
    // Without a closing pair the loop ends, and the rest is copied unchanged after it.
    const std::size_t close = open == std::string::npos ? std::string::npos : text.find("}}", open + 2);
    if (close == std::string::npos) break;
    // In "v{{version}}!" open is 1 and close is 10, so the key is the 7 characters from 3, and the
    // scan resumes at 12. Spaces inside the braces count as part of the key.
    const std::string key = text.substr(open + 2, close - open - 2);
    out.append(text, at, open - at);
    const auto entry = identity.find(key);
    if (is_field(key) && entry != identity.end()) {
      out += entry->is_string() ? entry->get<std::string>() : entry->dump();
    } else {
      out.append(text, open, close + 2 - open);
    }
    at = close + 2;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace nubelia::api
