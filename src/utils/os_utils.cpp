/*
 * Starts other programs detached from this process and builds the opening of folders, files and
 * links on that. open_folder and open_file check the path and pass an absolute one to the given
 * Opener. CommandOpener turns a request into its command plus one argument for start_detached,
 * which resolves the program through find_program_on_path, forks twice and learns through a pipe
 * whether the exec worked.
 */
#include "utils/os_utils.h"
#include "utils/logging.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace nubelia {
namespace fs = std::filesystem;
std::string find_program_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::stringstream dirs(path_env ? path_env : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current folder: "/usr/bin::/bin" looks in "." second.
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    // X_OK also holds for a folder that may be entered, hence the second test.
    if (access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate.string();
  }
  return {};
}

bool start_detached(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  if (argv.empty()) return false;
  // Looked up before fork: the child may only call async-signal-safe functions.
  std::string program = find_program_on_path(argv[0]);
  if (program.empty()) return false;
  // execve wants null-terminated arrays of pointers. These point into `argv`, `extra_env` and
  // `environ`, which stay unchanged until the fork copies them.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (const auto& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return false;
  pid_t child = fork();
  if (child < 0) {
    close(status_pipe[0]);
    close(status_pipe[1]);
    return false;
  }
  if (child == 0) {
    // A new session detaches the program from our terminal. The child exits right after the second
    // fork, so the grandchild is adopted elsewhere and never becomes our zombie.
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) {
      // The opened program gets nothing of ours beyond the standard streams (no database
      // or socket descriptors); only the status pipe stays until exec closes it.
      int keep = status_pipe[1];
      // Closes around the pipe: with `keep` 7, descriptors 3 to 6 here, then 8 and up. With `keep`
      // 3 there is nothing below to close.
      if (keep > 3) close_range(3, keep - 1, 0);
      close_range(keep + 1, ~0U, 0);
      execve(program.c_str(), args.data(), env.data());
      int err = errno;
      ssize_t ignored = write(status_pipe[1], &err, sizeof err);
      (void)ignored;
      // _exit skips the exit handlers and stdio buffers copied from the parent, which must not run
      // or flush twice.
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  // Our copy of the write end must go before the read below, which would otherwise never see end
  // of file.
  close(status_pipe[1]);
  int child_status = 0;
  while (waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t got;
  do {
    got = read(status_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close(status_pipe[0]);
  // Both tests are needed: end of file (`got` 0) follows a successful exec, but also a failed
  // second fork, which only the child's exit status 1 tells apart.
  bool forked = WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0;
  return forked && got == 0;
}

CommandOpener::CommandOpener(std::string command) : command_(std::move(command)) {}

std::string CommandOpener::default_command() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

bool CommandOpener::open_path(const std::string& path) {
  if (path.empty()) return false;
  // Absolute, so a name starting with "-" can never read as an option.
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return false;
  return start_detached({command_, absolute.string()});
}

bool CommandOpener::open_url(const std::string& url) {
  // A link cannot be made absolute as a path is, so one that could read as an option is refused.
  if (url.empty() || url.front() == '-') return false;
  return start_detached({command_, url});
}

bool open_folder(Opener& opener, const std::string& path) {
  if (path.empty()) return false;
  try {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(path)) return false;
    return opener.open_path(fs::absolute(path).string());
  } catch (...) {
    log_swallowed(*get_logger("utils.os_utils"), "Opening the folder " + path);
    return false;
  }
}

bool open_file(Opener& opener, const std::string& path) {
  if (path.empty()) return false;
  try {
    std::error_code ec;
    if (!fs::exists(path, ec)) return false;
    return opener.open_path(fs::absolute(path).string());
  } catch (...) {
    log_swallowed(*get_logger("utils.os_utils"), "Opening the file " + path);
    return false;
  }
}

}  // namespace nubelia
