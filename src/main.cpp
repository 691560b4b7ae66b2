// Process entry: start-up breadcrumbs and logging first, then the shell; any failure that
// leaves the shell is logged (standard error stream and log file) and ends with exit code 1.
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <typeinfo>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/shell.h"
#include "utils/logging.h"
#include "utils/startup_diagnostics.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  nubelia::set_diag_log(nubelia::startup_log_folder() / "nubelia_react_diag.log");
  nubelia::diag(std::string(60, '='));
  nubelia::diag("Nubelia (React) starting");
  std::string list = "[";
  for (size_t i = 0; i < args.size(); ++i) list += (i ? ", '" : "'") + args[i] + "'";
  nubelia::diag("sys.argv=" + list + "]");
  std::error_code ec;
  nubelia::diag("cwd=" + std::filesystem::current_path(ec).string());
  nubelia::install_app_log_file();
  int code = 1;
  try {
    code = nubelia::platform::run_main(args);
  } catch (const std::exception& e) {
    int status = 0;
    char* kind = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    nubelia::get_logger("__main__")
        ->error("Start-up failed\n{}: {}", status == 0 && kind ? kind : typeid(e).name(), e.what());
    std::free(kind);
  } catch (...) {
    nubelia::get_logger("__main__")->error("Start-up failed with an unknown failure");
  }
  // The bridge object is shut down and page calls have ended. The web engine's own
  // threads are still alive, and tearing down static objects under them can crash the
  // process at exit, so the process ends here without that teardown (every log line is
  // already flushed).
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& log) { log->flush(); });
  std::fflush(nullptr);
  std::_Exit(code);
}
