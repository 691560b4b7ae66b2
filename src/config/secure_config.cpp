#include "config/secure_config.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "utils/atomic_file.h"
#include "utils/disk_space.h"
#include "utils/json_text.h"
#include "utils/logging.h"

namespace nubelia {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSmtp = "smtp";
constexpr const char* kSmtpPassword = "smtp.password";
// Top-level secret keys; the SMTP password is the fourth secret, inside its record.
const char* const kSecretKeys[] = {"certificate_password", "backup_password", "backup_custom_password"};

bool is_top_level_secret(const std::string& key) {
  for (const char* k : kSecretKeys)
    if (key == k) return true;
  return false;
}

auto logger() { return get_logger("config.secure_config"); }

// Puts the SMTP password back beside the login name, where the form keeps it.
void put_smtp_password(Json& smtp, const std::string& password) {
  if (smtp.contains("password")) {
    smtp["password"] = password;
    return;
  }
  Json out = Json::object();
  bool placed = false;
  for (auto it = smtp.begin(); it != smtp.end(); ++it) {
    out[it.key()] = it.value();
    if (it.key() == "user") {
      out["password"] = password;
      placed = true;
    }
  }
  if (!placed) out["password"] = password;
  smtp = std::move(out);
}

// Where the settings are written: a settings file that is a symbolic link (kept elsewhere
// by the user) is followed, so that the link stays and the settings stay in one file.
fs::path settings_target(const fs::path& path) {
  fs::path file = path;
  // Link by link, so that a link to a file not made yet names where it will be made.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(file, ec))) return file.lexically_normal();
    const fs::path next = fs::read_symlink(file, ec);
    if (ec) throw fs::filesystem_error("the symbolic link cannot be followed", path, ec);
    file = next.is_absolute() ? next : file.parent_path() / next;
  }
  throw fs::filesystem_error("the symbolic link cannot be followed", path,
                             std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

}  // namespace

bool truth_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

SecureConfig::SecureConfig(const std::string& config_file)
    : SecureConfig(config_file, app_data_dir_overridden() ? nullptr : default_credential_store()) {}

SecureConfig::SecureConfig(const DataFolders& folders)
    : SecureConfig((folders.app() / kSettingsFileName).string(),
                   folders.moved() ? nullptr : default_credential_store()) {}

SecureConfig::SecureConfig(const std::string& config_file, std::shared_ptr<CredentialStore> credentials)
    : config_path_(get_app_data_dir() / config_file), credentials_(std::move(credentials)) {
  std::lock_guard lock(mutex_);
  config_ = load_config();
  overlay_secrets();
}

void SecureConfig::note_error(const std::string& text) { last_error_ = text; }

Json SecureConfig::load_config() {
  std::error_code ec;
  const bool present = fs::exists(config_path_, ec);
  if (!present && !ec) return Json::object();
  std::string reason;
  try {
    std::ifstream in(config_path_, std::ios::binary);
    if (!in) {
      throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot open the file");
    }
    std::stringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read the file");
    auto parsed = Json::parse(buf.str());
    if (!parsed.is_object()) throw std::runtime_error("the file does not hold a JSON object");
    // A file that was held back earlier reads well now: it may be written again.
    if (load_problem_ && load_problem_->kept_as.empty()) load_problem_.reset();
    return parsed;
  } catch (const Json::parse_error& e) {
    // The parser's own message quotes the text around the fault, which may be a secret.
    reason = "not valid JSON (error at byte " + std::to_string(e.byte) + ")";
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (present) {
    keep_unreadable_file_aside(reason);
  } else {
    // No file could be found there (its folder is not one): nothing to keep aside.
    note_error("Could not load settings from " + config_path_.string() + ": " + reason);
  }
  return Json::object();
}

// The next save would replace the file with what is left in memory; the old text may still
// hold what the user needs (the active issuer, a backup key), so it goes aside first.
void SecureConfig::keep_unreadable_file_aside(const std::string& reason) {
  const std::time_t now = std::time(nullptr);
  std::tm fields{};
  localtime_r(&now, &fields);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &fields);
  fs::path file = config_path_;
  try {
    file = settings_target(config_path_);
  } catch (const fs::filesystem_error&) {
    // The link itself goes aside.
  }
  const std::string base = file.string() + ".unreadable-" + stamp;
  std::string target = base;
  std::error_code ec;
  for (int n = 1; fs::exists(target, ec); ++n) target = base + "-" + std::to_string(n);
  fs::rename(file, target, ec);
  if (ec) target.clear();
  load_problem_ = SettingsLoadProblem{reason, target};
  const std::string where = target.empty() ? "it could not be moved aside (" + ec.message() +
                                                 "), so nothing is written over it until it is readable"
                                           : "it was kept aside as " + target;
  note_error("Could not load settings from " + config_path_.string() + ": " + reason + "; " + where);
  logger()->error("Could not load settings from {}: {}; {}", config_path_.string(), reason, where);
  // Any secret that file held is lost to this run unless the credential store has it.
  for (const char* key : kSecretKeys) unreadable_secrets_.insert(key);
  unreadable_secrets_.insert(kSmtpPassword);
}

void SecureConfig::overlay_secrets() {
  kept_out_.clear();
  if (credentials_) {
    const std::string file = config_path_.string();
    std::string error;
    for (const char* key : kSecretKeys) {
      error.clear();
      if (auto secret = credentials_->load(file, key, error)) {
        config_[key] = *secret;
        kept_out_.insert(key);
      } else if (!error.empty()) {
        logger()->warn("{}", error);
        unreadable_secrets_.insert(key);
      }
    }
    error.clear();
    if (auto secret = credentials_->load(file, kSmtpPassword, error)) {
      kept_out_.insert(kSmtpPassword);
      auto it = config_.find(kSmtp);
      if (it != config_.end() && it->is_object()) put_smtp_password(*it, *secret);
      unreadable_secrets_.erase(kSmtpPassword);
    } else if (!error.empty()) {
      logger()->warn("{}", error);
      unreadable_secrets_.insert(kSmtpPassword);
    }
  }
  // A secret that is there after all reads as it is.
  for (const char* key : kSecretKeys) {
    auto it = config_.find(key);
    if (it != config_.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      unreadable_secrets_.erase(key);
    }
  }
}

// Sends a changed secret to the credential store. A text is a secret; any other value
// (a switched-off password stored as null) is ordinary data and goes to the file.
bool SecureConfig::store_secret(const std::string& key, const Json& value) {
  if (!credentials_) return true;
  std::string name;
  const Json* secret = nullptr;
  if (is_top_level_secret(key)) {
    name = key;
    secret = &value;
  } else if (key == kSmtp) {
    name = kSmtpPassword;
    if (value.is_object()) {
      auto it = value.find("password");
      if (it != value.end()) secret = &*it;
    }
  } else {
    return true;
  }
  const std::string file = config_path_.string();
  std::string error;
  if (secret && secret->is_string()) {
    kept_out_.insert(name);  // never back to the file, even when the store refuses it
    if (credentials_->store(file, name, secret->get<std::string>(), error)) return true;
    logger()->warn("{}", error);
    note_error(error);
    return false;
  }
  kept_out_.erase(name);
  if (credentials_->remove(file, name, error)) return true;
  logger()->warn("{}", error);
  note_error(error);
  return false;
}

Json SecureConfig::file_form() const {
  if (kept_out_.empty()) return config_;
  Json out = config_;
  for (const auto& name : kept_out_) {
    if (name == kSmtpPassword) {
      auto it = out.find(kSmtp);
      if (it != out.end() && it->is_object()) it->erase("password");
    } else {
      out.erase(name);
    }
  }
  return out;
}

bool SecureConfig::save_config() {
  if (load_problem_ && load_problem_->kept_as.empty()) {
    note_error("Could not save settings to " + config_path_.string() +
               ": the file could not be read nor moved aside, and is not written over");
    return false;
  }
  try {
    if (config_path_.has_parent_path()) fs::create_directories(config_path_.parent_path());
    write_file_atomically(settings_target(config_path_), dump_json(file_form(), 4), 0600);
    return true;
  } catch (const std::exception& e) {
    note_error("Could not save settings to " + config_path_.string() + ": " +
               failure_text(e, config_path_.parent_path()));
    return false;
  }
}

Json SecureConfig::get(const std::string& key, const Json& default_value) const {
  std::lock_guard lock(mutex_);
  auto it = config_.find(key);
  return it == config_.end() ? default_value : *it;
}

bool SecureConfig::store_value(const std::string& key, const Json& value) {
  config_[key] = value;
  bool secret_ok = store_secret(key, value);
  bool saved = save_config();
  if (!secret_ok || !saved) return false;
  unreadable_secrets_.erase(key == kSmtp ? std::string(kSmtpPassword) : key);
  return true;
}

bool SecureConfig::set(const std::string& key, const Json& value) {
  std::lock_guard lock(mutex_);
  return store_value(key, value);
}

bool SecureConfig::update(const std::string& key, const std::function<void(Json&)>& change, const Json& default_value) {
  std::lock_guard lock(mutex_);
  auto it = config_.find(key);
  Json value = it == config_.end() ? default_value : *it;
  change(value);
  return store_value(key, value);
}

bool SecureConfig::set_saved(const std::string& key, const Json& value) { return set_all_saved(Json{{key, value}}); }

bool SecureConfig::set_all_saved(const Json& values) {
  if (!values.is_object()) throw std::invalid_argument("set_all_saved takes a record of keys and values");
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::optional<Json>>> previous;
  for (const auto& [key, value] : values.items()) {
    auto it = config_.find(key);
    previous.emplace_back(key, it == config_.end() ? std::nullopt : std::optional<Json>(*it));
    config_[key] = value;
  }
  bool saved = true;
  for (const auto& [key, value] : values.items()) saved = store_secret(key, value) && saved;
  // One write of the file holds every new value, or none does.
  saved = saved && save_config();
  if (saved) {
    for (const auto& [key, value] : values.items())
      unreadable_secrets_.erase(key == kSmtp ? std::string(kSmtpPassword) : key);
    return true;
  }
  const std::string why = last_error_;
  // The previous values go back where they were (the credential store included); the
  // answer still tells why the new ones were not saved.
  for (const auto& [key, value] : previous) {
    if (value) {
      config_[key] = *value;
      store_secret(key, *value);
    } else {
      config_.erase(key);
      store_secret(key, nullptr);
    }
  }
  last_error_ = why;
  return false;
}

std::optional<SettingsLoadProblem> SecureConfig::load_problem() const {
  std::lock_guard lock(mutex_);
  return load_problem_;
}

bool SecureConfig::secret_unreadable(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return unreadable_secrets_.count(key) > 0;
}

void SecureConfig::reload() {
  std::lock_guard lock(mutex_);
  config_ = load_config();
  overlay_secrets();
}

std::string SecureConfig::get_config_path() const { return config_path_.string(); }

std::string SecureConfig::get_last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

std::string SecureConfig::get_certificate_password() const {
  if (const char* env = std::getenv("CERT_PASSWORD"); env && *env) return env;
  auto v = get("certificate_password", "");
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool SecureConfig::set_certificate_password(const std::string& password) {
  return set("certificate_password", password);
}

std::string SecureConfig::get_certificate_path() const {
  auto v = get("certificate_path", "");
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool SecureConfig::set_certificate_path(const std::string& path) { return set("certificate_path", path); }

Json SecureConfig::default_smtp_config() {
  Json d = Json::object();
  d["host"] = "";
  d["port"] = 587;
  d["user"] = "";
  d["password"] = "";
  d["use_tls"] = true;
  d["from_email"] = "";
  d["from_name"] = "";
  return d;
}

Json SecureConfig::default_backup_settings() {
  Json d = Json::object();
  d["enabled"] = true;
  d["idle_minutes"] = 30;
  d["upload_to_cloud"] = true;
  d["last_backup"] = nullptr;
  return d;
}

// A value that is not a record (a hand-edited file) reads as the default record.
Json SecureConfig::get_smtp_config() const {
  auto v = get(kSmtp);
  return v.is_object() ? v : default_smtp_config();
}

bool SecureConfig::set_smtp_config(const Json& config) { return set(kSmtp, config); }

bool SecureConfig::is_smtp_configured() const {
  auto smtp = get_smtp_config();
  for (const char* field : {"host", "user", "password"}) {
    auto it = smtp.find(field);
    if (it == smtp.end() || !truth_value(*it)) return false;
  }
  return true;
}

std::string SecureConfig::get_backup_password() const {
  auto v = get("backup_password", "");
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool SecureConfig::set_backup_password(const std::string& password) { return set("backup_password", password); }

bool SecureConfig::is_backup_configured() const { return !get_backup_password().empty(); }

bool SecureConfig::get_pdf_visual_signature() const { return truth_value(get("pdf_visual_signature", false)); }

bool SecureConfig::set_pdf_visual_signature(const Json& enabled) {
  return set("pdf_visual_signature", truth_value(enabled));
}

Json SecureConfig::get_backup_settings() const {
  auto v = get("backup_settings");
  return v.is_object() ? v : default_backup_settings();
}

bool SecureConfig::set_backup_settings(const Json& settings) { return set("backup_settings", settings); }

}  // namespace nubelia
