#pragma once
// The one JSON value type of the code: ordered, because the settings file, record
// dictionaries and page answers keep their keys in the order they were written.
#include <vector>

#include <nlohmann/json.hpp>

namespace nubelia {

using Json = nlohmann::ordered_json;

// Typed rows as the dictionaries `dict` makes of them, in their order.
template <class Row>
std::vector<Json> dict_rows(const std::vector<Row>& rows, Json (*dict)(const Row&)) {
  std::vector<Json> list;
  list.reserve(rows.size());
  for (const Row& row : rows) list.push_back(dict(row));
  return list;
}

}  // namespace nubelia
