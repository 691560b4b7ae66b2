#pragma once
// The settings store: one flat JSON map mirrored to "secure_config.json" in the application
// data folder (see config/data_folders.h for where that is and how tests move it).
//
// The map is read once at construction (and on reload()); every set() rewrites the whole
// file at once through an owner-only temporary file and a rename. File problems never
// throw: set() answers false and get_last_error() tells why, while the map keeps the value.
//
// Secrets (certificate_password, backup_password, backup_custom_password and the
// "password" field of "smtp") go to the platform's credential store when one answers and
// are then left out of the file; values that an older file still holds are read and move
// out on the next change of that secret. Without a credential store they stay in the
// owner-only file. Secrets are never logged.
//
// All readers and writers of a process share one store, the one the bridge object builds
// and hands to its services: a second store holds its own copy of the map and would write
// stale values back.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "config/credential_store.h"
#include "config/data_folders.h"
#include "utils/json.h"

namespace nubelia {

// The settings file's name in the application data folder.
inline constexpr const char* kSettingsFileName = "secure_config.json";

// Truth value of a stored value: false, null, 0, 0.0, "", [] and {} are false.
bool truth_value(const Json& value);

// What the last load found wrong with the settings file.
struct SettingsLoadProblem {
  std::string reason;   // why it could not be read
  std::string kept_as;  // where it was moved; empty when it could not be moved (nor written over)
};

class SecureConfig {
 public:
  // Uses the platform credential store, except when the data folder is overridden.
  explicit SecureConfig(const std::string& config_file = "secure_config.json");
  // `credentials` may be null: secrets then stay in the settings file.
  SecureConfig(const std::string& config_file, std::shared_ptr<CredentialStore> credentials);
  // The settings file of `folders`; a moved set keeps its secrets in that file.
  explicit SecureConfig(const DataFolders& folders);

  SecureConfig(const SecureConfig&) = delete;
  SecureConfig& operator=(const SecureConfig&) = delete;

  // A copy of the stored value; `default_value` only when the key is absent (a stored
  // null answers null).
  Json get(const std::string& key, const Json& default_value = nullptr) const;
  // Stores the value and rewrites the file; true when the file (and any secret) was saved.
  bool set(const std::string& key, const Json& value);
  // Read-change-write of one key as a single step: `change` edits a copy of the stored value
  // (or of `default_value` when absent), which is then stored as by set(). Two updates of
  // one record from different threads never undo each other. `change` must not call back
  // into the store; an exception from it leaves everything unchanged.
  bool update(const std::string& key, const std::function<void(Json&)>& change, const Json& default_value = nullptr);
  // As set(), but a value that did not reach the file (or the credential store) is not
  // kept either: the store goes on holding what it held before.
  bool set_saved(const std::string& key, const Json& value);
  // As set_saved() for every key of the record `values` at once, in one write of the file:
  // all of them are kept and saved, or none (a kill meanwhile leaves the old file whole).
  // Secrets go to the credential store first, which cannot share the file's write; one it
  // refuses keeps the file as it was.
  bool set_all_saved(const Json& values);
  // Set when the last load found a settings file it could not read.
  std::optional<SettingsLoadProblem> load_problem() const;
  // Whether a secret may exist but cannot be read now: the credential store failed to
  // answer for it, or the settings file that may have held it was unreadable. Cleared once
  // the secret is saved again.
  bool secret_unreadable(const std::string& key) const;
  void reload();
  std::string get_config_path() const;
  std::string get_last_error() const;

  std::string get_certificate_password() const;  // CERT_PASSWORD wins when not empty
  bool set_certificate_password(const std::string& password);
  std::string get_certificate_path() const;
  bool set_certificate_path(const std::string& path);
  Json get_smtp_config() const;  // stored record as is, or the default record
  bool set_smtp_config(const Json& config);
  bool is_smtp_configured() const;
  std::string get_backup_password() const;
  bool set_backup_password(const std::string& password);
  bool is_backup_configured() const;
  bool get_pdf_visual_signature() const;
  bool set_pdf_visual_signature(const Json& enabled);
  Json get_backup_settings() const;  // stored record as is, or the default record
  bool set_backup_settings(const Json& settings);

  static Json default_smtp_config();
  static Json default_backup_settings();

 private:
  Json load_config();                                           // callers hold mutex_
  bool save_config();                                           // callers hold mutex_
  void keep_unreadable_file_aside(const std::string& reason);   // callers hold mutex_
  bool store_value(const std::string& key, const Json& value);  // callers hold mutex_
  void overlay_secrets();
  bool store_secret(const std::string& key, const Json& value);
  Json file_form() const;
  void note_error(const std::string& text);

  std::filesystem::path config_path_;
  std::shared_ptr<CredentialStore> credentials_;
  mutable std::mutex mutex_;
  Json config_ = Json::object();
  std::string last_error_;
  // Secrets that are not written to the file (held by the credential store, or in memory
  // only after the credential store refused them).
  std::set<std::string> kept_out_;
  std::optional<SettingsLoadProblem> load_problem_;
  std::set<std::string> unreadable_secrets_;
};

}  // namespace nubelia
