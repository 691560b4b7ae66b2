/*
 * Checks the table of interface texts in Spanish, English and Catalan, and the lookups built on
 * it. Spanish is the reference: the other two languages must have its keys in its order, and its
 * placeholders in each text. Further tests pin exact wordings, the fallback to Spanish for an
 * unknown language, the default for an unknown key and the filling of placeholders.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "config/settings.h"

namespace nubelia {
namespace {

// Returns the keys in iteration order, so comparing two results compares order as well as content.
std::vector<std::string> keys_of(const Json& t) {
  std::vector<std::string> out;
  for (auto it = t.begin(); it != t.end(); ++it) out.push_back(it.key());
  return out;
}

// Collects the placeholders with their braces. Without the double-brace branch "{{n}}" would be
// collected as "{n}", and a translation that mixed up the two forms would pass. A multiset ignores
// word order, which differs between languages, but still counts repeats.
std::multiset<std::string> placeholders(const std::string& text) {
  static const std::regex re(R"(\{\{[^{}]*\}\}|\{[^{}]*\})");
  std::multiset<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.insert(it->str());
  }
  return out;
}

TEST(Translations, LanguagesInOrderWithTheSameKeys) {
  const auto& t = translation_table();
  ASSERT_EQ(keys_of(t), (std::vector<std::string>{"es", "en", "ca"}));
  auto es = keys_of(t["es"]);
  // Adding or removing a text means changing this number together with all three languages.
  EXPECT_EQ(es.size(), 1288u);
  EXPECT_EQ(keys_of(t["en"]), es);
  EXPECT_EQ(keys_of(t["ca"]), es);
  EXPECT_EQ(es.front(), "window_title");
  EXPECT_EQ(es.back(), "xml_saved");
}

TEST(Translations, KeysAndTextsAreWellFormed) {
  static const std::regex key_re("[a-z0-9]+(_[a-z0-9]+)*");
  const std::set<std::string> mixed_case{"db_status_Correcto", "db_status_AceptadoConErrores", "db_status_Rechazado",
                                         "db_status_Local"};
  const auto& es = translation_table()["es"];
  for (auto it = es.begin(); it != es.end(); ++it) {
    const std::string& key = it.key();
    // A key with capitals passes only if it is listed above.
    EXPECT_TRUE(std::regex_match(key, key_re) || mixed_case.count(key)) << key;
    EXPECT_GE(key.size(), 2u) << key;
    EXPECT_LE(key.size(), 35u) << key;
    for (const char* lang : {"es", "en", "ca"}) {
      // at() throws when a language lacks the key, which fails the test instead of comparing
      // against null.
      const auto& text = translation_table()[lang].at(key);
      ASSERT_TRUE(text.is_string()) << lang << "/" << key;
      EXPECT_FALSE(text.get<std::string>().empty()) << lang << "/" << key;
    }
  }
  // The reverse check: a listed exception must still exist in the table.
  for (const auto& k : mixed_case) EXPECT_TRUE(es.contains(k)) << k;
}

TEST(Translations, SamePlaceholdersInEveryLanguage) {
  const auto& t = translation_table();
  for (auto it = t["es"].begin(); it != t["es"].end(); ++it) {
    auto want = placeholders(it.value().get<std::string>());
    EXPECT_EQ(placeholders(t["en"].at(it.key()).get<std::string>()), want) << it.key();
    EXPECT_EQ(placeholders(t["ca"].at(it.key()).get<std::string>()), want) << it.key();
  }
  // Known results for both brace forms. Without them a pattern that matched nothing would satisfy
  // the loop above with empty sets.
  EXPECT_EQ(placeholders(t["es"]["batch_done"].get<std::string>()),
            (std::multiset<std::string>{"{{generated}}", "{{failed}}"}));
  EXPECT_EQ(placeholders(t["ca"]["commit_batch"].get<std::string>()), (std::multiset<std::string>{"{{n}}"}));
  EXPECT_EQ(placeholders(t["en"]["logo_size_warning_msg"].get<std::string>()),
            (std::multiset<std::string>{"{size:.1f}"}));
}

TEST(Translations, DocumentTexts) {
  struct Case {
    const char* lang;
    const char* key;
    const char* text;
  } cases[] = {
      {"es", "header_number", "Número:"},
      {"en", "header_number", "Number:"},
      {"ca", "html_reference_block_title", "REFERÈNCIA / SUBSTITUCIÓ"},
      {"es", "html_optional_identification", "(Identificación opcional para facturas simplificadas < 400€)"},
      {"en", "payment_direct_debit", "Direct Debit"},
      {"ca", "payment_bank_transfer", "Transferència Bancària"},
      {"es", "db_status_AceptadoConErrores", "Aceptado c/Errores"},
      {"ca", "clave_regimen_03_label", "Béns usats / objectes d'art"},
      {"es", "error_2004", "FechaHoraHusoGenRegistro - Margen de tiempo superior a 240 segundos"},
      {"en", "issuers_delete_active_blocked", "Cannot delete the active issuer — set another one active first"},
      {"es", "window_title", "Nubelia Desktop v2.8"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate(c.lang, c.key), c.text) << c.lang << "/" << c.key;
}

TEST(Translations, UnknownLanguageGivesSpanish) {
  // Addresses are compared: the fallback is the Spanish table itself, not a copy.
  EXPECT_EQ(&translations_for("de"), &translation_table()["es"]);
  EXPECT_EQ(&translations_for(""), &translation_table()["es"]);
  EXPECT_EQ(&translations_for("ca"), &translation_table()["ca"]);
  EXPECT_EQ(translate("fr", "html_rectification_cause"), "Causa:");
}

TEST(Translations, MissingKeyGivesTheCallersDefault) {
  EXPECT_EQ(translate("en", "no_such_key", "Por defecto"), "Por defecto");
  // Without a default the result is empty, not the key.
  EXPECT_EQ(translate("en", "no_such_key"), "");
}

TEST(Translations, FillingTheSubstitutionText) {
  std::string es = fill_placeholders(translate("es", "html_substitutes_invoice"),
                                     {{"number", "F2-2025-000012"}, {"date", "05/03/2025"}});
  EXPECT_EQ(es, "Esta factura sustituye a la factura simplificada nº F2-2025-000012 de fecha 05/03/2025");
  // Values are inserted as they are, even when they look like placeholders themselves.
  EXPECT_EQ(fill_placeholders("{a}-{b}-{c}", {{"a", "{b}"}, {"b", "x"}}), "{b}-x-{c}");
}

}  // namespace
}  // namespace nubelia
