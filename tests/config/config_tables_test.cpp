/*
 * Pins down the fixed tables and settings: the release version, the IVA rates, the texts per
 * language and the VeriFactu entries. Order counts as much as content here, so keys_of() turns a
 * table into its list of keys and the tests compare that list whole. The installation number and
 * the usage flags are computed, so they are tested through their inputs, including a fingerprint
 * source that throws or is absent.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/settings.h"
#include "config/verifactu_config.h"
#include "config/version.h"

namespace nubelia {
namespace {

const std::vector<std::string> kLanguages{"es", "en", "ca"};
const std::vector<std::string> kInvoiceTypes{"F1", "F2", "F3", "R1", "R2", "R3", "R4", "R5"};

// Gives the keys in the order in which the table iterates them. The comparisons below need a Json
// that keeps insertion order: with sorted keys "10" would come before "21".
std::vector<std::string> keys_of(const Json& t) {
  std::vector<std::string> out;
  for (auto it = t.begin(); it != t.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(ConfigVersion, IsTheReleaseVersion) { EXPECT_EQ(kAppVersion, "5.6.2"); }

TEST(ConfigTables, IvaRatesInOrder) {
  EXPECT_EQ(keys_of(iva_rates()), (std::vector<std::string>{"21", "10", "4", "0"}));
  EXPECT_EQ(iva_rates()["21"].get<double>(), 21.0);
  EXPECT_EQ(iva_rates()["10"].get<double>(), 10.0);
  EXPECT_EQ(iva_rates()["4"].get<double>(), 4.0);
  EXPECT_EQ(iva_rates()["0"].get<double>(), 0.0);
  // The dump also fixes the kind of number: a rate stored as the integer 21 would pass the
  // comparison above but print as 21 instead of 21.0.
  EXPECT_EQ(iva_rates().dump(), R"({"21":21.0,"10":10.0,"4":4.0,"0":0.0})");
}

// Tables keyed by code first hold every language for each code; tables keyed by language
// first hold every code in each language.
TEST(ConfigTables, LanguageTablesAreComplete) {
  struct Case {
    const char* name;
    const Json& table;
    // Says which key is the outer one, so that one loop can check both shapes: R1 is reached as
    // table["es"]["R1"] when true, reason 85 as table["85"]["es"] when false.
    bool language_first;
    std::vector<std::string> codes;
  };
  std::vector<std::string> reasons;
  // Codes below ten get a leading zero, so 1 becomes "01" and 16 stays "16". With 80 to 85 added
  // this makes 16 + 6 = 22 codes.
  for (int c = 1; c <= 16; ++c) reasons.push_back((c < 10 ? "0" : "") + std::to_string(c));
  for (int c = 80; c <= 85; ++c) reasons.push_back(std::to_string(c));
  const Case cases[] = {
      {"INVOICE_TYPES_GUI", invoice_types_gui(), true, kInvoiceTypes},
      {"INVOICE_TYPES_PDF", invoice_types_pdf(), true, kInvoiceTypes},
      {"RECTIFICATION_REASONS", rectification_reasons(), false, reasons},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& outer = c.language_first ? kLanguages : c.codes;
    const auto& inner = c.language_first ? c.codes : kLanguages;
    EXPECT_EQ(keys_of(c.table), outer);
    for (const auto& o : outer) {
      EXPECT_EQ(keys_of(c.table.at(o)), inner) << o;
      for (const auto& i : inner) EXPECT_FALSE(c.table.at(o).at(i).get<std::string>().empty()) << o << "/" << i;
    }
  }
  EXPECT_EQ(rectification_reasons().size(), 22u);
}

TEST(ConfigTables, SampleTexts) {
  EXPECT_EQ(invoice_types_gui()["en"]["R1"], "R1 Rectification - Error");
  EXPECT_EQ(invoice_types_pdf()["es"]["R5"], "Factura Rectificativa de Factura simplificada (R5)");
  EXPECT_EQ(rectification_reasons()["85"]["es"],
            "Base imponible modificada cuotas repercutidas no satisfechas. Auto de declaración de concurso");
  EXPECT_EQ(kOutputDir, "data");
  EXPECT_EQ(kDatabasePath, "data/invoices.db");
}

TEST(VerifactuConfig, EntriesInOrder) {
  const Json cfg = verifactu_settings("1234567890123456");
  EXPECT_EQ(keys_of(cfg),
            (std::vector<std::string>{"producer_name", "producer_nif", "system_name", "system_id", "version",
                                      "installation_number", "use_production", "customer_certificate_path"}));
  EXPECT_EQ(cfg["system_name"], "Nubelia_Pro");
  EXPECT_EQ(cfg["system_id"], "01");
  EXPECT_EQ(cfg["version"], "5.6.2");
  EXPECT_EQ(cfg["installation_number"], "1234567890123456");
  EXPECT_EQ(cfg["use_production"], false);
  EXPECT_EQ(cfg["customer_certificate_path"], "data/verifactu_test/tu_certificado.p12");
  EXPECT_FALSE(cfg["producer_name"].get<std::string>().empty());
  EXPECT_FALSE(cfg["producer_nif"].get<std::string>().empty());
}

// The exception of the fingerprint source must not reach the caller, who gets sixteen nines as the
// number instead.
TEST(VerifactuConfig, FailingFingerprintGivesFallback) {
  EXPECT_EQ(get_dynamic_installation_number([]() -> std::string { throw std::runtime_error("no probes"); }),
            "9999999999999999");
}

TEST(VerifactuConfig, NoFingerprintSourceGivesFallback) {
  EXPECT_EQ(get_dynamic_installation_number(nullptr), "9999999999999999");
}

TEST(VerifactuConfig, UsageFlags) {
  struct Case {
    long long count;
    // The flag turns on from a count of 2; 0 and 1 leave it off, while the other three flags do
    // not depend on the count.
    bool multiple;
  } cases[] = {{0, false}, {1, false}, {2, true}, {7, true}};
  for (auto c : cases) {
    auto flags = get_system_usage_flags(c.count);
    EXPECT_FALSE(flags.verifactu_only);
    EXPECT_FALSE(flags.other_use);
    EXPECT_TRUE(flags.multi_ot);
    EXPECT_EQ(flags.indicador_multiples_ot, c.multiple) << c.count;
  }
  EXPECT_FALSE(get_system_usage_flags().indicador_multiples_ot);
  EXPECT_EQ(keys_of(get_system_usage_flags(3).to_dict()),
            (std::vector<std::string>{"verifactu_only", "other_use", "multi_ot", "indicador_multiples_ot"}));
}

}  // namespace
}  // namespace nubelia
