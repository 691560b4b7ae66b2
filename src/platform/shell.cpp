#include "platform/shell.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <typeinfo>

#include <pthread.h>

#include <QCoreApplication>

#include "api/app_api.h"
#include "api/data_folder_start.h"
#include "api/event_emitter.h"
#include "config/version.h"
#include "platform/desktop_clipboard.h"
#include "platform/desktop_opener.h"
#include "platform/entry_gate.h"
#include "platform/gui.h"
#include "platform/web_pdf_renderer.h"
#include "platform/web_window.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/os_utils.h"
#include "utils/page_address.h"
#include "utils/resource_utils.h"
#include "utils/ssl_utils.h"
#include "utils/startup_diagnostics.h"

namespace nubelia::platform {
namespace {

auto& log() {
  static auto logger = get_logger("__main__");
  return logger;
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

// A start that ends before the window: the message stands alone and last on the standard
// error stream; the log file keeps it too.
void refuse_start(const std::string& message) {
  set_log_to_stderr(false);
  log()->error("{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
}

std::string representation(const std::exception& e) { return std::string(typeid(e).name()) + "('" + e.what() + "')"; }

}  // namespace

std::vector<std::filesystem::path> bundle_candidates(const std::string& entry) {
  return {resource_path("src_react/web/dist/" + entry), resource_path("web/dist/" + entry),
          executable_dir() / "web" / "dist" / entry};
}

void run_startup_event_hooks(api::AppApi& bridge) {
  // The legal steps first, the start-up entry and then the chain check, so that a tampering
  // is on record within seconds whatever the store's size; SQLite's check of the whole file,
  // which takes far longer on a large store, after them.
  if (auto event_log = bridge.event_log()) {
    try {
      event_log->on_app_startup();
    } catch (const std::exception& e) {
      log()->error("event_log_service.on_app_startup failed (non-fatal)\n{}", representation(e));
    }
    try {
      bridge.verify_integrity_chains_at_start();
    } catch (const std::exception& e) {
      log()->error("verify_integrity_chains failed (non-fatal)\n{}", representation(e));
    }
  }
  // A damaged file is told to the page whether or not there is an event log.
  try {
    bridge.check_database_file();
  } catch (const std::exception& e) {
    log()->error("check_database_file failed (non-fatal)\n{}", representation(e));
  }
  // The store's upgrade work left for after the window (planner statistics, the values of
  // added columns), last: on a file the check found sound, and never before the legal steps.
  try {
    bridge.finish_store_upgrades();
  } catch (const std::exception& e) {
    log()->error("finish_store_upgrades failed (non-fatal)\n{}", representation(e));
  }
}

void check_alerts_once_loaded(const std::shared_ptr<api::AppApi>& bridge, api::PageWindow& page) {
  // Weak: a handler left in the window must not keep the bridge object alive.
  std::weak_ptr<api::AppApi> weak = bridge;
  try {
    page.on_loaded([weak] {
      if (auto alive = weak.lock()) alive->start_alert_check();
    });
  } catch (const std::exception& e) {
    log()->error("quarterly alert check not scheduled (non-fatal)\n{}", representation(e));
  }
}

std::string resolve_index_url(bool dev_mode) {
  return resolve_bundle_url(dev_mode, "index.html", bundle_candidates("index.html"));
}

std::string resolve_login_url(bool dev_mode) {
  return resolve_bundle_url(dev_mode, "login.html", bundle_candidates("login.html"));
}

int run_main(const std::vector<std::string>& args) {
  diag("main() entered");
  bool dev_mode = dev_mode_from_args(args);
  diag(std::string("dev_mode=") + (dev_mode ? "True" : "False"));
  if (dev_mode) Gui::enable_developer_tools();

  // The page bundle comes first: without it nothing else can be shown, so the start ends
  // before the web engine starts (whose own lines would read like the cause) and before
  // anything is created in the user's data folder. The message stands alone and last on
  // the standard error stream; the log file keeps it too.
  std::string url;
  try {
    url = resolve_index_url(dev_mode);
  } catch (const BundleNotFound& e) {
    diag(std::string("page bundle not found: ") + e.what());
    refuse_start(e.what());
    return 1;
  }

  // Without trusted roots every connection (AEAT, SMTP, the backup server) would fail on
  // its own with a TLS error; the start says why once.
  if (!ca_bundle_path()) {
    log()->warn(
        "No trusted root certificates were found (no CA bundle beside the executable, in SSL_CERT_FILE or at "
        "/etc/ssl/certs/ca-certificates.crt): AEAT, the SMTP server and the backup server cannot be reached "
        "until the system's certificates are installed (Debian: apt-get install ca-certificates)");
  }

  // This process's folders, resolved once here and handed to everything that writes there.
  const DataFolders folders = DataFolders::resolve();
  // One process per data folder, taken before anything is written there. Kept until the
  // process ends (never destroyed: the process ends without static teardown).
  static api::DataFolderStart data_folder;
  try {
    std::chrono::milliseconds wait{0};
    if (const char* relaunched = std::getenv(api::kRelaunchVariable); relaunched && *relaunched) {
      wait = api::kRelaunchWait;
      diag(std::string("relaunched by process ") + relaunched + "; waiting for it to end");
    }
    // Not passed on to the programs this instance starts.
    ::unsetenv(api::kRelaunchVariable);
    data_folder = api::open_default_data_folder(folders, wait);
  } catch (const DataFolderInUse& e) {
    diag(std::string("data folder in use \xE2\x80\x94 exiting: ") + e.what());
    refuse_start(e.what());
    return api::kExitDataFolderInUse;
  } catch (const api::DatabaseFileRefused& e) {
    diag(std::string("database file refused \xE2\x80\x94 exiting: ") + e.what());
    refuse_start(e.what());
    return 1;
  } catch (const DataFolderUnlockable& e) {
    diag(std::string("data folder cannot be locked \xE2\x80\x94 exiting: ") + e.what());
    refuse_start(e.what());
    return 1;
  }

  if (!check_entry_password(dev_mode, folders)) {
    diag("entry-password gate not passed \xE2\x80\x94 exiting");
    return 1;
  }

  std::string where;
  if (!web_view_component_available(&where)) {
    log()->error(
        "The Qt WebEngine component is not installed ({} not found); install it with: "
        "apt-get install qt6-webengine-dev (Debian) and start again",
        where);
    return 2;
  }
  auto& gui = Gui::instance();
  // Invoice and report PDFs are laid out by a hidden web page on this thread.
  const auto renderer = process_pdf_renderer();
  auto bridge = std::make_shared<api::AppApi>(renderer, api::OutsidePeers{}, folders);  // the real network peers
  // Links and folders open through Qt's desktop services on this thread, never a shell.
  bridge->set_opener(std::make_shared<DesktopOpener>());
  diag("url=" + url);
  diag("creating main window url=" + url);

  WindowOptions options;
  options.title = "Nubelia Desktop v" + std::string(kAppVersion);
  options.url = url;
  options.width = 1400;
  options.height = 900;
  options.min_width = 1200;
  options.min_height = 700;
  options.resizable = true;
  options.on_top = false;
  auto* window = gui.create_window(options, bridge);
  bridge->set_window_host(std::shared_ptr<api::WindowHost>(&gui, [](api::WindowHost*) {}));
  bridge->set_file_dialogs(std::shared_ptr<api::FileDialogs>(&gui, [](api::FileDialogs*) {}));
  // The clipboard, like links and folders, goes to the system through Qt, never a shell.
  bridge->set_clipboard(std::make_shared<DesktopClipboard>());
  auto page = std::make_shared<WebPageWindow>(window);
  bridge->bind_emitter(std::make_shared<api::EventEmitter>(page));
  check_alerts_once_loaded(bridge, *page);
  diag("main window created, bound emitter");

  // Not joined: the process does not wait for the hooks, and the event log's own lock
  // keeps their entries apart from those of shutdown. The thread holds the bridge object.
  std::thread hooks([bridge] {
    pthread_setname_np(pthread_self(), "nubelia-startup");
    run_startup_event_hooks(*bridge);
  });
  hooks.detach();
  diag("startup event hooks dispatched to daemon thread");

  diag("starting GUI loop for the main window");
  int result = 0;
  try {
    gui.run();
    diag("GUI loop returned normally");
  } catch (const std::exception& e) {
    diag("GUI loop failed: " + representation(e));
    log()->error("Main window failed\n{}", representation(e));
    result = 3;
  }
  bridge->shutdown();
  // Page calls still running finish before the services go away.
  gui.wait_for_calls(5000);
  // With the GUI loop gone the page would no longer answer: a late conversion fails at once.
  renderer->close();
  bridge->set_opener(nullptr);
  return result;
}

}  // namespace nubelia::platform
