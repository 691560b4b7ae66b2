#pragma once
// Texts read off a stored invoice document as it was stored, of either shape the versions
// wrote: nested parties ("issuer": {"nif": ...}) or the flat keys of older ones
// ("issuer_nif").
#include <string>

#include "utils/json.h"

namespace nubelia::stored_texts {

// The value under `key` in its printed form when it is set (not missing, null, empty, 0 or
// false), else the empty text.
std::string set_text(const Json& map, const char* key);

// The `key` of the record's nested `party` map when set, else its flat `flat_key`.
std::string party_text(const Json& record, const char* party, const char* key, const char* flat_key);

}  // namespace nubelia::stored_texts
