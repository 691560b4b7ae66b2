#pragma once
// Caps on JSON read from outside (page calls, files the user or another program may have
// written): the text is parsed counting as it goes, so a value over a cap is refused before
// a tree of it is built.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/json.h"

namespace nubelia {

// Caps on one JSON value. `bytes`: its text (for a value already built, the least text it
// can be written as); `depth`: lists and objects inside one another, the outermost counting
// 1; `object_keys`: names in any one object; `values`: values in all, the outermost, list
// items and members included.
struct JsonLimits {
  std::size_t bytes;
  std::size_t depth;
  std::size_t object_keys;
  std::size_t values;
};

// A text or value over a cap; what() says which.
class JsonLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses JSON text counting as it reads, so text over a cap stops before a tree of it is
// built. Throws JsonLimitError, or nlohmann's parse errors for text that is not JSON.
Json parse_json_within(std::string_view text, const JsonLimits& limits);

// The cap a built value goes over (its description), or nullopt; walked without
// recursion, so any depth is safe to check.
std::optional<std::string> json_over_limits(const Json& value, const JsonLimits& limits);

}  // namespace nubelia
