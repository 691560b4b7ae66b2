#pragma once
// The one JSON value type of the code: ordered, because the settings file, record
// dictionaries and page answers keep their keys in the order they were written.
#include <nlohmann/json.hpp>

namespace nubelia {

using Json = nlohmann::ordered_json;

}  // namespace nubelia
