/*
 * Supplies stored settings with their fallbacks and spells the key names of the quarterly alerts.
 * Readers check what the config returns before use, so a value of the wrong type or an unknown
 * layout name ends as the default. Both ways of naming a dismissal meet in one function, which
 * keeps their keys identical.
 */
#include "config/settings_keys.h"

#include <algorithm>

namespace nubelia::settings {

std::string verifactu_mode(const SecureConfig& config) {
  // The default covers an absent key; the type check below covers a stored number or null, on
  // which get<std::string> would throw. Text outside kVerifactuModes passes through unchanged.
  const Json value = config.get(kVerifactuMode, kDefaultVerifactuMode);
  return value.is_string() ? value.get<std::string>() : kDefaultVerifactuMode;
}

Json default_fiscal_settings() {
  Json d = Json::object();
  d["activity_type"] = kDefaultActivityType;
  d["irpf_rate"] = kDefaultIrpfRate;
  d["tax_regime"] = kDefaultTaxRegime;
  d["income_tax_rate"] = kAutonomoIncomeTaxRate;
  return d;
}

bool is_quarterly_alert_kind(std::string_view kind) {
  return std::find(kQuarterlyAlertKinds.begin(), kQuarterlyAlertKinds.end(), kind) != kQuarterlyAlertKinds.end();
}

std::string quarterly_alert_key(std::string_view kind) { return "quarterly_alert_" + std::string(kind); }

// "quarter_end" with "2025-03-31" gives "quarterly_alert_dismissed_quarter_end_2025-03-31";
// without a deadline the key ends in "_once".
std::string quarterly_alert_dismissed_key(std::string_view kind, std::string_view deadline) {
  return quarterly_alert_dismissal_key(std::string(kind) + "_" +
                                       (deadline.empty() ? std::string("once") : std::string(deadline)));
}

std::string quarterly_alert_dismissal_key(std::string_view dismissal_id) {
  return "quarterly_alert_dismissed_" + std::string(dismissal_id);
}

std::string invoice_template_or_default(const Json& stored) {
  if (stored.is_string()) {
    const auto& name = stored.get_ref<const std::string&>();
    if (std::find(kInvoiceTemplates.begin(), kInvoiceTemplates.end(), name) != kInvoiceTemplates.end()) {
      return name;
    }
  }
  return kDefaultInvoiceTemplate;
}

bool quarterly_alert_enabled(const SecureConfig& config, std::string_view kind) {
  return truth_value(config.get(quarterly_alert_key(kind), true));
}

}  // namespace nubelia::settings
