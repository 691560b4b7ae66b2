#pragma once
// The platform's credential store, where the settings store keeps its secrets
// (certificate, SMTP and backup passwords) instead of the settings file.
//
// Items are addressed by the settings file's path and the setting's name, so two settings
// files never share a secret. Implementations: the Secret Service over D-Bus (libsecret)
// on Linux, the login keychain on macOS. Where neither answers, default_credential_store()
// gives no store and the settings store keeps secrets in its owner-only file.
#include <memory>
#include <optional>
#include <string>

namespace nubelia {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored secret; nullopt when there is none. Errors go to `error` (nullopt too).
  virtual std::optional<std::string> load(const std::string& file, const std::string& name, std::string& error) = 0;
  // Creates or replaces the secret; false with `error` on failure.
  virtual bool store(const std::string& file, const std::string& name, const std::string& secret,
                     std::string& error) = 0;
  // Removes the secret; a missing one is no error.
  virtual bool remove(const std::string& file, const std::string& name, std::string& error) = 0;
};

// The platform store when one answers (probed once per process), else nullptr.
std::shared_ptr<CredentialStore> default_credential_store();

#if defined(NUBELIA_HAVE_LIBSECRET)
// The Secret Service of the current D-Bus session; nullptr when no service answers.
std::shared_ptr<CredentialStore> make_secret_service_store();
#endif

}  // namespace nubelia
