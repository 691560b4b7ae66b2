// The account key: made once and kept, taken back from a damaged settings file's copy when
// it holds the key whole, never replaced while it may still exist; and the credential
// derived from it for the remote service.
#include "services/backup/backup_account_key.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <regex>

#include "config/secure_config.h"
#include "config/settings_keys.h"
#include "services/backup/backup_format.h"
#include "services/backup/backup_internal.h"
#include "utils/digest.h"
#include "utils/logging.h"

namespace nubelia {
using backup_detail::logger;

namespace {

constexpr std::string_view kCredentialLabel = "nubelia backup server credential v1";

}  // namespace

std::string backup_server_credential(std::string_view account_key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), account_key.data(), static_cast<int>(account_key.size()),
            reinterpret_cast<const unsigned char*>(kCredentialLabel.data()), kCredentialLabel.size(), mac, &len)) {
    throw BackupError(BackupErrorCode::crypto_failure, "Deriving the backup server credential failed");
  }
  return lower_hex(mac, len);
}

namespace {

// The account key as the settings file kept aside still holds it: one whole key of the form
// made below. A file cut short after it keeps it, and backups go on under it.
std::optional<std::string> key_in_kept_file(const SecureConfig& config) {
  const auto problem = config.load_problem();
  if (!problem || problem->kept_as.empty()) return std::nullopt;
  std::string text;
  try {
    text = backup_detail::read_whole_file(problem->kept_as);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  static const std::regex pattern(R"re("backup_password"\s*:\s*"([0-9a-f]{64})")re");
  int count = 0;
  std::string found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it, ++count) {
    found = (*it)[1].str();
  }
  OPENSSL_cleanse(text.data(), text.size());
  if (count == 1) return found;
  OPENSSL_cleanse(found.data(), found.size());  // none, or two: neither is sure
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ensure_backup_account_key(SecureConfig& config, bool replace_lost) {
  std::string key = config.get_backup_password();
  if (!key.empty()) return key;
  if (config.secret_unreadable(settings::kBackupPassword)) {
    if (auto kept = key_in_kept_file(config); kept && config.set_saved(settings::kBackupPassword, *kept)) {
      logger()->warn("Backup account key taken back from the settings file kept aside");
      return kept;
    }
  }
  // A fresh key would leave the backups made under the old one unreadable by this
  // installation without a word; while the old one may exist, none is made. The loss is
  // noted in the settings, so that later starts do not make one either.
  const bool lost = truth_value(config.get(settings::kBackupKeyLost, false));
  if (!replace_lost && (lost || config.secret_unreadable(settings::kBackupPassword))) {
    if (!lost && !config.set_saved(settings::kBackupKeyLost, true)) {
      logger()->error("Noting the lost backup account key failed: {}", config.get_last_error());
    }
    logger()->error(
        "The backup account key cannot be read; no new one is made, so earlier backups keep theirs. "
        "Backups stay stopped until a backup password is set");
    return std::string();
  }
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    logger()->error("Creating the backup account key failed: no random bytes");
    return std::nullopt;
  }
  key = lower_hex(raw, sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);
  // The key and the end of the loss note go in one save: a kill between two would leave
  // a new key with the note that keeps backups stopped.
  Json change{{settings::kBackupPassword, key}};
  if (lost) change[settings::kBackupKeyLost] = nullptr;
  if (!config.set_all_saved(change)) {
    logger()->error("Storing the new backup account key failed: {}", config.get_last_error());
    return std::nullopt;
  }
  logger()->info("Backup account key created");
  return key;
}

}  // namespace nubelia
