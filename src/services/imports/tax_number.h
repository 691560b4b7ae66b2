#pragma once
// The import's own check of Spanish tax numbers: NIF and NIE with their control letter,
// CIF by form only.
#include <string_view>

#include "services/imports/tabular_types.h"

namespace nubelia::imports {

class TaxNumberCheck {
 public:
  static constexpr std::string_view kNifLetters = "TRWAGMYFPDXBNJZSQVHLCKE";
  // Done with the control letter (empty for a CIF).
  static CheckedText validate_spanish_nif(std::string_view nif);
};

}  // namespace nubelia::imports
