/*
 * Checks how stored settings are read: the defaults of a fresh installation, the fallback for
 * unusable values and the spelling of the quarterly alert keys. Each test that opens a
 * SecureConfig first creates a ScopedAppDataDir, so the store is built on an empty folder of its
 * own. The key helpers only compose text, while quarterly_alert_enabled looks the composed key up
 * in the store.
 */
#include "config/settings_keys.h"

#include <gtest/gtest.h>

#include "support/app_data_support.h"
#include "utils/json_text.h"

namespace nubelia {
namespace {

using namespace settings;

TEST(SettingsKeys, FreshInstallationReadsTheDefaults) {
  test::ScopedAppDataDir app;
  auto cfg = std::make_shared<SecureConfig>();
  EXPECT_EQ(cfg->get(kVerifactuMode, kDefaultVerifactuMode), "local_compliance");
  EXPECT_EQ(cfg->get(kLanguage, kDefaultLanguage), "es");
  EXPECT_EQ(cfg->get(kTheme, kDefaultTheme), "dark");
  EXPECT_EQ(invoice_template_or_default(cfg->get(kInvoiceTemplate)), "default");
  EXPECT_FALSE(cfg->get_pdf_visual_signature());
  // Nothing has been written yet, so a missing key has to count as enabled for each kind.
  for (auto kind : kQuarterlyAlertKinds) EXPECT_TRUE(quarterly_alert_enabled(*cfg, kind));
  EXPECT_FALSE(cfg->is_smtp_configured());
  auto backup = cfg->get_backup_settings();
  EXPECT_EQ(backup["enabled"], true);
  EXPECT_EQ(backup["idle_minutes"], 30);
  EXPECT_TRUE(cfg->get(kEntryPassword).is_null());
  // Compared as text, which also pins the order of the keys and the 15.0 form of the numbers.
  EXPECT_EQ(dump_json(default_fiscal_settings()),
            R"({"activity_type": "business", "irpf_rate": 15.0, "tax_regime": "autonomo", "income_tax_rate": 20.0})");
}

TEST(SettingsKeys, TheModeIsTheStoredTextOrLocalCompliance) {
  test::ScopedAppDataDir app;
  SecureConfig cfg;
  EXPECT_EQ(verifactu_mode(cfg), "local_compliance");  // absent
  const struct {
    Json stored;
    const char* mode;
  } rows[] = {{"production", "production"}, {"preproduction", "preproduction"},
              {"disabled", "disabled"},     {"local_compliance", "local_compliance"},
              {42, "local_compliance"},     {nullptr, "local_compliance"}};
  // The rows share one store, each overwriting the last. Storing 42 or null succeeds; the fallback
  // happens on reading.
  for (const auto& row : rows) {
    ASSERT_TRUE(cfg.set(kVerifactuMode, row.stored));
    EXPECT_EQ(verifactu_mode(cfg), row.mode) << row.stored;
  }
}

TEST(SettingsKeys, QuarterlyAlertKeys) {
  EXPECT_EQ(quarterly_alert_key("missing_gaps"), "quarterly_alert_missing_gaps");
  EXPECT_EQ(quarterly_alert_dismissed_key("quarter_end", "2025-03-31"),
            "quarterly_alert_dismissed_quarter_end_2025-03-31");
  // An empty period gives the suffix "once" instead of a key ending in an underscore.
  EXPECT_EQ(quarterly_alert_dismissed_key("missing_gaps", ""), "quarterly_alert_dismissed_missing_gaps_once");
  EXPECT_TRUE(is_quarterly_alert_kind("pending_verifactu"));
  EXPECT_FALSE(is_quarterly_alert_kind("unknown"));

  test::ScopedAppDataDir app;
  auto cfg = std::make_shared<SecureConfig>();
  ASSERT_TRUE(cfg->set(quarterly_alert_key("missing_gaps"), false));
  EXPECT_FALSE(quarterly_alert_enabled(*cfg, "missing_gaps"));
  EXPECT_TRUE(quarterly_alert_enabled(*cfg, "quarter_end"));
}

TEST(SettingsKeys, InvoiceTemplateOutsideTheThreeReadsAsDefault) {
  EXPECT_EQ(invoice_template_or_default("modern"), "modern");
  EXPECT_EQ(invoice_template_or_default("elegant"), "elegant");
  // The match is case-sensitive.
  EXPECT_EQ(invoice_template_or_default("Modern"), "default");
  EXPECT_EQ(invoice_template_or_default(3), "default");
  EXPECT_EQ(invoice_template_or_default(nullptr), "default");
}

}  // namespace
}  // namespace nubelia
