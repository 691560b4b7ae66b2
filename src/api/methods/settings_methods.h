#pragma once
// The settings screen: the signing certificate, the VERI*FACTU mode with the active issuer's
// production commitment, the quarterly alert switches and the SMTP account.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api/bridge_state.h"
#include "api/method_registry.h"
#include "services/aeat/aeat_service.h"
#include "services/mail/email_service.h"

namespace nubelia {
class SecureConfig;
class BackgroundService;
class CurrentIssuerProvider;
class VerifactuModeService;
}  // namespace nubelia

namespace nubelia::api {

// Where the certificate test reaches AEAT and how it probes the network first.
struct CertificateTestRoute {
  AeatConnectionOptions aeat;
  std::function<bool()> is_online;  // empty: the real probe (3 s)
};

struct SettingsContext {
  std::shared_ptr<SecureConfig> config;
  std::shared_ptr<VerifactuModeService> mode;  // the mode and the production commitment
  std::shared_ptr<BackgroundService> queue;    // may be null; told of a new certificate
  Json verifactu_config;                       // use_production
  BridgeState& bridge;                         // windows and dialogs of the picker
  std::function<CertificateTestRoute()> certificate_test_route;
  std::function<SmtpTransportOptions()> smtp_transport;
  // Rebuilds the mail services that keep an SMTP account; may be empty.
  std::function<void()> refresh_email_services;
};

void register_settings_methods(MethodRegistry& registry, const SettingsContext& context);

// The certificate the submission queue starts with: the saved path when something exists
// there, else none. No other file is ever taken, so only a certificate the user chose signs.
std::string find_certificate_path(const SecureConfig& config);

// (path, password) for the PDF signer, read afresh at each call: the saved path (even when
// the file has gone) and the certificate password (CERT_PASSWORD first).
std::pair<std::string, std::string> certificate_credentials(const SecureConfig& config);

// The provider's active issuer NIF, asked at each call; "" when there is none or asking fails.
std::function<std::string()> active_nif_of(std::shared_ptr<CurrentIssuerProvider> provider);

}  // namespace nubelia::api
