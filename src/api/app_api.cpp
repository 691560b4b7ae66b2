#include "api/app_api.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <typeinfo>

#include "api/page_events.h"
#include "config/settings.h"
#include "config/verifactu_config.h"
#include "config/version.h"
#include "services/background_service.h"
#include "services/storage_service.h"
#include "utils/logging.h"

namespace nubelia::api {
namespace {

auto& log() {
  static auto logger = get_logger("api.app_api");
  return logger;
}

void log_failure(const char* what, const std::exception& e) {
  log()->error("{}\n{}: {}", what, typeid(e).name(), e.what());
}

}  // namespace

AppApi::AppApi() {
  _translations = TRANSLATIONS();
  _verifactu_config = VERIFACTU_CONFIG();
  _app_version = std::string(APP_VERSION);
  // The one store of the process: a second store would write its stale copy over changes.
  _secure_config = get_secure_config();
  auto lang = _secure_config->get("language", "es");
  current_lang_ = lang.is_string() ? lang.get<std::string>() : text_form(lang);
  storage_service = std::make_shared<StorageService>();
  auto cert_path = _find_certificate_path();
  auto cert_password = _secure_config->get_certificate_password();
  bool use_production = _verifactu_config.value("use_production", false);
  // Built, not started: the page's queue switch or a change of mode starts it.
  background_service = std::make_shared<BackgroundService>(
      storage_service, cert_path, cert_password, use_production, BackgroundService::DEFAULT_RETRY_INTERVAL,
      [this](const std::string& status, const Json& details) { _on_background_status_change(status, details); });
  emitter_ = std::make_shared<EventEmitter>();
  register_core_methods();
}


std::shared_ptr<EventEmitter> AppApi::emitter() const {
  std::lock_guard guard(emitter_lock_);
  return emitter_;
}

void AppApi::set_window_host(std::shared_ptr<WindowHost> host) { window_host_ = std::move(host); }

void AppApi::bind_emitter(std::shared_ptr<EventEmitter> emitter) {
  std::lock_guard guard(emitter_lock_);
  emitter_ = std::move(emitter);
}

void AppApi::shutdown() {
  // One atomic test-and-mark: of two overlapping calls only one runs the steps.
  if (shut_down_.exchange(true)) return;
  try {
    if (background_service) background_service->stop();
  } catch (const std::exception& e) {
    log_failure("background_service.stop failed", e);
  }
}

AppApi::~AppApi() {
  // The queue's callbacks refer to this object: no thread of it may outlive it.
  if (background_service) background_service->stop();
}

std::string AppApi::_find_certificate_path() {
  namespace fs = std::filesystem;
  std::error_code ec;
  try {
    auto saved = _secure_config->get_certificate_path();
    if (!saved.empty() && fs::exists(saved, ec)) return saved;
  } catch (const std::exception&) {
  }
  std::vector<fs::path> found;
  for (fs::directory_iterator it(fs::current_path(ec) / "customer_certificates", ec), end; !ec && it != end;
       it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".p12") == 0) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  if (!found.empty()) return found.front().string();
  auto configured = _verifactu_config.value("customer_certificate_path", Json(""));
  return configured.is_string() ? configured.get<std::string>() : "";
}

void AppApi::_on_background_status_change(const std::string& status, const Json& details) {
  try {
    emitter()->emit(events::kQueueStatus, events::queue_status(status, to_jsonable(details), get_queue_status()));
  } catch (const std::exception& e) {
    log_failure("queue:status emit failed", e);
  }
}

Json AppApi::quit_app() {
  try {
    shutdown();
  } catch (const std::exception& e) {
    log_failure("shutdown during quit_app failed", e);
  }
  try {
    auto host = window_host_;
    std::vector<std::uint64_t> windows = host ? host->open_windows() : std::vector<std::uint64_t>{};
    for (auto id : windows) {
      try {
        host->destroy_window(id);
      } catch (const std::exception& e) {
        log_failure("window destroy failed during quit_app", e);
      }
    }
    return Json{{"ok", true}};
  } catch (const std::exception& e) {
    log_failure("quit_app failed", e);
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

// ---- service callbacks -------------------------------------------------------------------

void AppApi::_on_backup_complete(const Json& result) {
  Json payload;
  try {
    payload = to_jsonable(result.is_null() ? Json::object() : result);
  } catch (const std::exception&) {
    payload = Json::object();
  }
  if (result.is_object() && result.contains("success") && result["success"] == true) {
    try {
      auto settings = _secure_config->get_backup_settings();
      if (!truth_value(settings)) settings = Json::object();
      if (!settings.is_object()) throw std::invalid_argument("backup_settings is not a mapping");
      settings["last_backup"] = result.contains("timestamp") ? result["timestamp"] : Json(nullptr);
      _secure_config->set_backup_settings(settings);
    } catch (const std::exception& e) {
      log_failure("Persisting last_backup failed", e);
    }
  } else {
    auto error = result.is_object() && result.contains("error") ? text_form(result["error"]) : std::string("None");
    log()->error("Backup failed: {}", error);
  }
  try {
    emitter()->emit(events::kBackupComplete, payload);
  } catch (const std::exception& e) {
    log_failure("backup:complete emit failed", e);
  }
}

void AppApi::_on_db_split_required(const Json& current_size_mb) {
  try {
    double size = 0.0;
    if (current_size_mb.is_number()) {
      size = current_size_mb.get<double>();
    } else if (current_size_mb.is_string()) {
      size = std::stod(current_size_mb.get<std::string>());
    } else if (!current_size_mb.is_null()) {
      throw std::invalid_argument("size is neither a number nor numeric text");
    }
    emitter()->emit(events::kDbSplitStart, events::db_split_start(size));
  } catch (const std::exception& e) {
    log_failure("db:split:start emit failed", e);
  }
}

void AppApi::_on_db_split_complete(const Json& result) {
  Json payload;
  try {
    payload = to_jsonable(result.is_null() ? Json::object() : result);
  } catch (const std::exception&) {
    payload = Json::object();
  }
  try {
    emitter()->emit(events::kDbSplitDone, payload);
  } catch (const std::exception& e) {
    log_failure("db:split:done emit failed", e);
  }
}

bool AppApi::_path_within(const std::string& candidate, const std::string& root) {
  namespace fs = std::filesystem;
  fs::path c(candidate), r(root);
  // Mixed absolute and relative paths have no common path.
  if (c.is_absolute() != r.is_absolute()) return false;
  std::error_code ec;
  auto rc = fs::weakly_canonical(fs::absolute(c, ec), ec);
  if (ec) return false;
  auto rr = fs::weakly_canonical(fs::absolute(r, ec), ec);
  if (ec) return false;
  auto ci = rc.begin();
  for (auto ri = rr.begin(); ri != rr.end(); ++ri, ++ci) {
    if (ri->empty()) continue;  // a trailing separator of the root
    if (ci == rc.end() || *ci != *ri) return false;
  }
  return true;
}

std::string AppApi::current_lang() const {
  std::lock_guard guard(lang_lock_);
  return current_lang_;
}

void AppApi::set_current_lang(const std::string& lang) {
  std::lock_guard guard(lang_lock_);
  current_lang_ = lang;
}

}  // namespace nubelia::api
