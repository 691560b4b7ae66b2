#include "api/app_api.h"

#include <exception>
#include <filesystem>
#include <typeinfo>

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

AppApi::AppApi() : emitter_(std::make_shared<EventEmitter>()) {
  register_core_methods();
}

AppApi::~AppApi() = default;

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

}  // namespace nubelia::api
