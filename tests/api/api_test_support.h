#pragma once
// Recording stand-ins for the page and the event log.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/bridge_event_log.h"
#include "api/bridge_state.h"
#include "api/file_dialogs.h"
#include "api/page_window.h"
#include "utils/json.h"
#include "utils/os_utils.h"

namespace nubelia::test {

// A page that has loaded at once and keeps every script it is given, in order.
class RecordingPage : public api::PageWindow {
 public:
  void run_script(const std::string& s) override {
    std::lock_guard g(mu_);
    scripts_.push_back(s);
  }
  bool has_loaded_notification() const override { return true; }
  std::optional<bool> loaded_already() const override { return true; }
  void on_loaded(std::function<void()>) override {}

  std::vector<std::string> scripts() const {
    std::lock_guard g(mu_);
    return scripts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> scripts_;
};

// An event log that keeps the order of the calls it receives; steps can be made to fail.
class RecordingEventLog : public api::BridgeEventLog {
 public:
  std::function<void(const std::string&)> observe;  // called at each step, before it acts
  bool fail_emitter = false, fail_startup = false, fail_shutdown = false, fail_facturacion = false,
       fail_eventos = false, fail_record = false;

  void set_emitter(std::shared_ptr<api::EventEmitter> e) override {
    note("set_emitter");
    if (fail_emitter) throw std::runtime_error("no emitter member");
    std::lock_guard g(mu_);
    emitter_ = std::move(e);
  }
  Json on_app_startup() override {
    note("on_app_startup");
    if (fail_startup) throw std::runtime_error("store locked");
    return Json{{"ok", true}};
  }
  Json on_app_shutdown() override {
    note("on_app_shutdown");
    if (fail_shutdown) throw std::runtime_error("disk full");
    return Json{{"ok", true}};
  }
  Json run_facturacion_anomaly_check() override {
    note("facturacion");
    if (fail_facturacion) throw std::runtime_error("store locked");
    return Json{{"ok", true}, {"valid", true}, {"issuer_nif", "B12345678"}, {"chain", "facturacion"}};
  }
  Json run_facturacion_anomaly_check_at_start() override {
    note("facturacion at start");
    if (fail_facturacion) throw std::runtime_error("store locked");
    return Json{{"ok", true}, {"valid", true}, {"issuer_nif", "B12345678"}, {"chain", "facturacion"}};
  }
  Json run_eventos_anomaly_check() override {
    note("eventos");
    if (fail_eventos) throw std::runtime_error("chain unreadable");
    return Json{{"ok", true}, {"skipped", "no_active_issuer"}};
  }
  Json record_event(const std::string& event_type, const Json& detail) override {
    note("record_event");
    if (fail_record) throw std::runtime_error("event store locked");
    std::lock_guard g(mu_);
    recorded_.emplace_back(event_type, detail);
    return Json{{"ok", true}};
  }
  // The events recorded so far: type and detail, in order.
  std::vector<std::pair<std::string, Json>> recorded() const {
    std::lock_guard g(mu_);
    return recorded_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  std::shared_ptr<api::EventEmitter> emitter() const {
    std::lock_guard g(mu_);
    return emitter_;
  }

 private:
  void note(const std::string& step) {
    if (observe) observe(step);
    std::lock_guard g(mu_);
    calls_.push_back(step);
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, Json>> recorded_;
  std::shared_ptr<api::EventEmitter> emitter_;
};

// A window list and native dialogs that answer as told (or fail) and remember what they
// were last asked.
class ScriptedDialogs : public api::WindowHost, public api::FileDialogs {
 public:
  std::vector<std::uint64_t> windows = {7, 9};
  Json answer = Json::array();
  bool fail = false;
  int asked = 0;
  std::uint64_t asked_window = 0;
  std::vector<std::string> asked_types;
  bool asked_multiple = true;
  std::string asked_name;
  std::string asked_directory = "unset";
  std::string asked_title = "unset";

  std::vector<std::uint64_t> open_windows() override { return windows; }
  void destroy_window(std::uint64_t) override {}
  Json open_file_dialog(std::uint64_t window, const std::vector<std::string>& types, bool multiple,
                        const std::string& directory, const std::string& title) override {
    asked_multiple = multiple;
    asked_title = title;
    return ask(window, types, directory);
  }
  Json save_file_dialog(std::uint64_t window, const std::vector<std::string>& types, const std::string& name,
                        const std::string& directory) override {
    asked_name = name;
    return ask(window, types, directory);
  }
  Json folder_dialog(std::uint64_t window, const std::string& title) override {
    asked_multiple = false;
    asked_title = title;
    return ask(window, {}, "");
  }

 private:
  Json ask(std::uint64_t window, const std::vector<std::string>& types, const std::string& directory) {
    ++asked;
    if (fail) throw std::runtime_error("dialog crashed");
    asked_window = window;
    asked_types = types;
    asked_directory = directory;
    return answer;
  }
};

// Keeps the folders and links it is asked to open instead of starting a program; answers
// `answer`, or throws when `fail` is set.
class RecordingOpener : public Opener {
 public:
  bool answer = true;
  bool fail = false;
  std::vector<std::string> opened, urls;
  bool open_path(const std::string& path) override {
    opened.push_back(path);
    return answer;
  }
  bool open_url(const std::string& url) override {
    if (fail) throw std::runtime_error("no browser");
    urls.push_back(url);
    return answer;
  }
};

// Installs an opener on the bridge for the life of the object.
class OpenerScope {
 public:
  OpenerScope(api::BridgeState& bridge, std::shared_ptr<Opener> opener) : bridge_(bridge), previous_(bridge.opener()) {
    bridge_.set_opener(std::move(opener));
  }
  ~OpenerScope() { bridge_.set_opener(previous_); }
  OpenerScope(const OpenerScope&) = delete;
  OpenerScope& operator=(const OpenerScope&) = delete;

 private:
  api::BridgeState& bridge_;
  std::shared_ptr<Opener> previous_;
};

// Ends the test program with a message when a call that must not block has not come back
// in time: a hang fails at once instead of at the test runner's time-out. Not a timing
// check: the bound is far above any honest run.
class HangWatchdog {
 public:
  explicit HangWatchdog(std::string what, std::chrono::seconds bound = std::chrono::seconds(120))
      : what_(std::move(what)), thread_([this, bound] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, bound, [this] { return done_; })) {
            std::fprintf(stderr, "HangWatchdog: %s did not come back\n", what_.c_str());
            std::abort();
          }
        }) {}
  ~HangWatchdog() {
    {
      std::lock_guard g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The script the emitter runs for one event.
inline std::string event_script(const std::string& channel, const std::string& payload_json) {
  return "window.pyEvents && window.pyEvents.emit(\"" + channel + "\", " + payload_json + ");";
}

}  // namespace nubelia::test
