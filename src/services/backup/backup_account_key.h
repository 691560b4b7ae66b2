#pragma once
// The account key: the default backup password, kept in the credential store, and the
// one-way credential the remote backup service is shown in its place.
#include <optional>
#include <string>
#include <string_view>

namespace nubelia {

class SecureConfig;

// The bearer credential presented to the remote service: HMAC-SHA256 of a fixed label under
// the account key, in hex. It does not reveal the key, so the service cannot decrypt.
std::string backup_server_credential(std::string_view account_key);

// The account key kept in the credential store ("backup_password"); made from 32 random
// bytes on first use. nullopt (logged) when a new key cannot be stored: backups made with a
// key that is not kept could never be restored. A key that a damaged settings file still
// holds whole is taken back from the copy kept aside. The empty text when a key may exist
// but cannot be read (see SecureConfig::secret_unreadable), or was noted as lost at an earlier
// start ("backup_key_lost"): no new key replaces it, unless `replace_lost` (the user has
// set a backup password since).
std::optional<std::string> ensure_backup_account_key(SecureConfig& config, bool replace_lost = false);

}  // namespace nubelia
