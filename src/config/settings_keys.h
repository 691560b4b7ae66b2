#pragma once
// The keys of "secure_config.json", with the value every reader assumes when a key is
// absent, so that all parts of the application agree on it. Keys reached through the typed
// accessors of SecureConfig (certificate, SMTP, visible signature, backup) are listed for
// completeness; read them through those accessors.
#include <array>
#include <string>
#include <string_view>

#include "config/secure_config.h"

namespace nubelia::settings {

// VERI*FACTU mode: text, default "local_compliance". Older files may hold "disabled".
inline constexpr const char* kVerifactuMode = "verifactu_mode";
inline constexpr const char* kDefaultVerifactuMode = "local_compliance";
inline constexpr const char* kLegacyDisabledMode = "disabled";
inline constexpr std::array<std::string_view, 3> kVerifactuModes = {"local_compliance", "preproduction", "production"};
// Records are kept locally (not submitted) in "local_compliance" and the older "disabled".
inline bool is_local_mode(const Json& mode) { return mode == kDefaultVerifactuMode || mode == kLegacyDisabledMode; }
// Records go to AEAT as they are issued in "preproduction" and "production".
inline bool is_submitting_mode(std::string_view mode) { return mode == "preproduction" || mode == "production"; }
// The stored mode as text; "local_compliance" when absent or not text.
std::string verifactu_mode(const SecureConfig& config);

inline constexpr const char* kCertificatePath = "certificate_path";             // text, ""
inline constexpr const char* kCertificatePassword = "certificate_password";     // secret, ""
inline constexpr const char* kPdfVisualSignature = "pdf_visual_signature";      // flag, false
inline constexpr const char* kSmtp = "smtp";                                    // record, default_smtp_config
inline constexpr const char* kBackupSettings = "backup_settings";               // record, default_backup_settings
inline constexpr const char* kBackupCustomPassword = "backup_custom_password";  // secret, absent
inline constexpr const char* kBackupPassword = "backup_password";               // secret, ""
// Set when the account key could not be read and none was made in its place.
inline constexpr const char* kBackupKeyLost = "backup_key_lost";  // flag, false
// Base URL of the remote backup service; text, kDefaultBackupServerUrl when absent.
inline constexpr const char* kBackupServerUrl = "backup_server_url";
inline constexpr const char* kDefaultBackupServerUrl = "https://backup.nubelia.app";
// Record {salt, hash, iterations}, or null once switched off; absent by default.
inline constexpr const char* kEntryPassword = "entry_password";

inline constexpr const char* kLanguage = "language";
inline constexpr const char* kDefaultLanguage = "es";
inline constexpr std::array<std::string_view, 3> kLanguages = {"es", "en", "ca"};

inline constexpr const char* kTheme = "theme";
inline constexpr const char* kDefaultTheme = "dark";
inline constexpr std::array<std::string_view, 2> kThemes = {"light", "dark"};

inline constexpr const char* kInvoiceTemplate = "invoice_template";
inline constexpr const char* kDefaultInvoiceTemplate = "default";
inline constexpr std::array<std::string_view, 3> kInvoiceTemplates = {"default", "modern", "elegant"};

inline constexpr const char* kLastLogoPath = "last_logo_path";                           // text, ""
inline constexpr const char* kActiveIssuerNif = "active_issuer_nif";                     // text, ""
inline constexpr const char* kIssuerProfile = "issuer_profile";                          // record, absent
inline constexpr const char* kFiscalSettings = "fiscal_settings";                        // record, see below
inline constexpr const char* kUpdateBannerDismissedFor = "update_banner_dismissed_for";  // ""

// Fiscal settings defaults; stored fields are laid over them when read.
inline constexpr const char* kDefaultActivityType = "business";
inline constexpr double kDefaultIrpfRate = 15.0;
inline constexpr const char* kDefaultTaxRegime = "autonomo";
inline constexpr double kAutonomoIncomeTaxRate = 20.0;
inline constexpr double kSlIncomeTaxRate = 25.0;
// {"activity_type": "business", "irpf_rate": 15.0, "tax_regime": "autonomo",
//  "income_tax_rate": 20.0}
Json default_fiscal_settings();

// Quarterly alerts: "quarterly_alert_<kind>" (flag, default true) switches a kind;
// "quarterly_alert_dismissed_<kind>_<subject>" (true) dismisses one instance: the subject is
// the deadline (YYYY-MM-DD) of a calendar alert, or a short fingerprint of the gaps or of the
// waiting records of a gap or pending alert, so a new gap or new waiting records show again.
inline constexpr std::array<std::string_view, 4> kQuarterlyAlertKinds = {"quarter_end", "filing_deadline",
                                                                         "missing_gaps", "pending_verifactu"};
bool is_quarterly_alert_kind(std::string_view kind);
std::string quarterly_alert_key(std::string_view kind);
// `deadline` is an ISO date, or empty for an alert without one ("once").
std::string quarterly_alert_dismissed_key(std::string_view kind, std::string_view deadline);
// The dismissal key of an alert by its dismissal id ("quarter_end_2025-03-31").
std::string quarterly_alert_dismissal_key(std::string_view dismissal_id);

// The layout a renderer uses: the stored one when it is one of the three, else "default".
std::string invoice_template_or_default(const Json& stored);

// The flag of a quarterly alert kind (true when absent).
bool quarterly_alert_enabled(const SecureConfig& config, std::string_view kind);

}  // namespace nubelia::settings
