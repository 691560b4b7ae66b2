#pragma once
// The responsible declaration names the system and its producer as this build does: the
// shipped texts hold "{{key}}" marks that are filled from the system identity when the
// page asks for a text, so a producer who sets its name and NIF at build time never edits
// the texts.
#include <string>

#include <nlohmann/json.hpp>
#include "utils/json.h"

namespace nubelia::api {

// Each "{{producer_name}}", "{{producer_nif}}", "{{system_name}}", "{{system_id}}" and
// "{{version}}" becomes that entry of `identity` (the AEAT records' SistemaInformatico
// settings); any other text, an unknown mark included, stays as it is.
std::string fill_declaration_fields(const std::string& text, const Json& identity);

}  // namespace nubelia::api
