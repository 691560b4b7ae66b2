/*
 * Reads single texts out of stored invoice JSON, treating an unset value as empty.
 */
#include "services/invoicing/stored_texts.h"

#include "models/value_readers.h"

namespace nubelia::stored_texts {

std::string set_text(const Json& map, const char* key) {
  const Json* value = model_values::find(map, key);
  return value != nullptr && model_values::truthy(*value) ? model_values::printed(*value) : std::string();
}

std::string party_text(const Json& record, const char* party, const char* key, const char* flat_key) {
  const Json* nested = model_values::find(record, party);
  if (nested != nullptr && model_values::truthy(*nested) && nested->is_object()) {
    std::string value = set_text(*nested, key);
    // An unset nested value doesn't end the search: with an empty nested "nif" the flat key still
    // gets its turn.
    if (!value.empty()) return value;
  }
  return set_text(record, flat_key);
}

}  // namespace nubelia::stored_texts
