#pragma once
// A complete invoice form as the page sends it: both parties with their postal details
// (issuer B12345674, recipient 12345678Z), one line; and the change of some of its values.
#include <string>

#include "utils/json.h"

namespace nubelia::test {

// The form (or any record) with some values replaced; a party block is changed key by key,
// and a null value is set as null (not removed).
inline Json with(Json payload, const Json& changes) {
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    Json& slot = payload[it.key()];
    if (slot.is_object() && it->is_object()) {
      for (auto field = it->begin(); field != it->end(); ++field) slot[field.key()] = *field;
    } else {
      slot = *it;
    }
  }
  return payload;
}

inline Json invoice_form(const std::string& series = "A", const std::string& number = "0001",
                         const std::string& issuer_nif = "B12345674") {
  return Json{{"invoice_type", "F1"},
              {"invoice_series", series},
              {"invoice_number", number},
              {"invoice_date", "07/03/2025"},
              {"issuer",
               {{"name", "Taller Ruiz S.L."},
                {"nif", issuer_nif},
                {"address", "Calle Mayor 1"},
                {"postal_code", "28001"},
                {"town", "Madrid"},
                {"province", "Madrid"}}},
              {"recipient",
               {{"name", "Cliente Uno"},
                {"nif", "12345678Z"},
                {"address", "Plaza Nueva 2"},
                {"postal_code", "41001"},
                {"town", "Sevilla"},
                {"province", "Sevilla"}}},
              {"items", Json::array({{{"description", "Consultoría"}, {"quantity", 2}, {"unit_price", 100}}})}};
}

}  // namespace nubelia::test
