// The stored status text of an AEAT answer.
#include <gtest/gtest.h>

#include "services/aeat/background_service.h"

using namespace nubelia;

namespace {

// A non-empty code is joined with a colon only to AceptadoConErrores and Rechazado, so "Rechazado"
// with "1189" gives "Rechazado:1189". Other statuses drop it: "Correcto" with "2000" stays
// "Correcto". A missing or empty status gives "Unknown", even when a code such as "1189" came
// along.
TEST(AeatStatusText, FromRecordStatusAndCode) {
  struct Case {
    std::optional<std::string> status;
    std::string code, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"Correcto", "", "Correcto"},
           {"Correcto", "2000", "Correcto"},
           {"AceptadoConErrores", "2000", "AceptadoConErrores:2000"},
           {"AceptadoConErrores", "", "AceptadoConErrores"},
           {"Rechazado", "1189", "Rechazado:1189"},
           {"Rechazado", "", "Rechazado"},
           {"Pendiente", "3000", "Pendiente"},
           {"correcto", "", "correcto"},
           {"", "1189", "Unknown"},
           {std::nullopt, "", "Unknown"},
       }) {
    EXPECT_EQ(determine_aeat_status(c.status, c.code), c.expected) << c.status.value_or("<null>") << " " << c.code;
  }
}

}  // namespace
