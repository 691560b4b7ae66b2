/*
 * Checks the table of AEAT error codes and the lookup that turns a code into its Spanish text. The
 * first test walks the table itself for its size, the form of its codes and the positions where
 * one group gives way to the next. The other two go through describe_aeat_error(), with texts
 * shared between codes and with codes given as text, as numbers or not at all.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/aeat_error_codes.h"

using namespace nubelia;

TEST(AeatErrorCodes, TableHoldsAeatsThreeGroupsInOrder) {
  const auto& table = aeat_error_codes();
  ASSERT_EQ(table.size(), 225u);
  std::set<std::string_view> codes;
  for (const auto& [code, text] : table) {
    EXPECT_EQ(code.size(), 4u) << code;
    EXPECT_FALSE(text.empty()) << code;
    codes.insert(code);
  }
  EXPECT_EQ(codes.size(), 225u) << "no code twice";
  EXPECT_EQ(table.front().first, "4102");
  // 4102 to 4133 are 32 codes at indexes 0 to 31, so 3500 stands at index 32.
  EXPECT_EQ(table[32].first, "3500");   // after 4102..4133
  EXPECT_EQ(table[39].first, "4137");   // end of the first group
  EXPECT_EQ(table[40].first, "1100");   // records rejected
  // The third group follows at index 218 and runs to 224, which makes seven codes.
  EXPECT_EQ(table[217].first, "3003");  // end of the second group
  EXPECT_EQ(table.back().first, "2006");
  for (const char* absent : {"1113", "1141", "1204"}) EXPECT_EQ(codes.count(absent), 0u) << absent;
}

TEST(AeatErrorCodes, SharedTextsStayOnePerCode) {
  struct Group {
    std::vector<const char*> codes;
  } groups[] = {
      {{"4107", "1109", "1110"}}, {{"4109", "1123"}}, {{"1210", "2005"}}, {{"1216", "2006"}}, {{"1235", "1236"}},
  };
  for (const auto& g : groups)
    for (const char* code : g.codes) EXPECT_EQ(describe_aeat_error(code), describe_aeat_error(g.codes[0])) << code;
}

TEST(AeatErrorCodes, Describe) {
  const std::string t1189 =
      "Si TipoFactura es F1 o F3 o R1 o R2 o R3 o R4 el bloque Destinatarios debe ser cumplimentado.";
  struct Case {
    std::optional<std::string> code;
    std::string text;
  } cases[] = {
      {"1189", t1189},
      {"  1189 ", t1189},
      {"01189", ""},  // leading zeros are not removed
      {"9999", ""},
      {"", ""},
      {std::nullopt, ""},
      {"11 89", ""},
      {"4134", "Servicio no activo."},
      {"2004",
       "El valor del campo FechaHoraHusoGenRegistro debe ser la fecha actual del sistema de la AEAT, "
       "admitiendo un margen de error de:"},
      {"1157",
       "El valor de cupon solo puede ser S o N si se informa.El valor de cupon solo puede ser S si el "
       "tipo de factura es R1 o R5."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_aeat_error(c.code), c.text) << c.code.value_or("<none>");
  // A number finds the same entry as its decimal text, so 1189 answers like "1189".
  EXPECT_EQ(describe_aeat_error(1189), t1189);
  EXPECT_EQ(describe_aeat_error(3000LL), "Registro de facturación duplicado.");
}
