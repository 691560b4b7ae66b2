/*
 * Gives tests their contact with the system: scratch folders, child processes, files, schema
 * locations and ports. Child processes come in two kinds, one run to its end with its output
 * captured and one started and left running. The Python CSV reader builds on the captured kind,
 * and the AEAT schema lookup builds on the general one. Missing tools and schemas are reported as
 * empty results, so the caller decides whether to skip or fail, while file helpers throw.
 */
#include "support/test_support.h"

#include <algorithm>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/folder_listing.h"
#include "utils/data_folder_lock.h"

namespace nubelia::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = fs::temp_directory_path() / ("nubelia-test-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory answers false for a name that already exists, so a folder of another run is
    // never adopted; a new random name is tried instead, up to 100 times.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

int spawn_own_test(const std::string& test_name, const std::vector<std::string>& extra_env) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + test_name, "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = extra_env;
  // The extra entries stand before the inherited ones, so a getenv that scans from the front finds
  // them first when a name occurs twice.
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken only once the list is complete, because growing the vector could move the
  // strings and leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char exe[4096] = {};
  // readlink adds no terminating NUL; the zeroed buffer and the one byte held back supply it.
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 0;
  pid_t child = 0;
  return posix_spawn(&child, exe, nullptr, nullptr, argv.data(), envp.data()) == 0 ? child : 0;
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::seconds timeout,
                          const std::string& stdin_text) {
  ProcessResult result;
  if (argv.empty()) return result;
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe(out_pipe) || pipe(err_pipe) || pipe(in_pipe)) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails, which the caller sees as exit code 127. _exit skips the exit
    // handlers and stdio buffers inherited from the test program.
    _exit(127);
  }
  close(in_pipe[0]);
  // The parent must drop its copies of the write ends, or reading would never reach end of file
  // after the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!stdin_text.empty()) {
    ssize_t ignored = write(in_pipe[1], stdin_text.data(), stdin_text.size());
    (void)ignored;
  }
  // Closing the write end gives the child end of input, at once when there is no text to send.
  close(in_pipe[1]);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  // Both streams are drained together, so a child that fills one pipe cannot stall while the other
  // is being read. The loop ends when both have reached end of file or the deadline has passed.
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    // A time-out or an interrupted poll returns to the top, where the remaining time is worked out
    // again.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          // poll skips negative descriptors, so a finished stream stays in the array without
          // waking the loop.
          fds[i].fd = -1;
          --open_fds;
        } else {
          (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // The child is reaped after a kill as well, so it does not stay behind as a zombie.
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and keeps the -1.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::optional<std::string> which(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    fs::path p = fs::path(dir) / program;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

std::optional<fs::path> schema_dir() {
  // An unset or empty variable, or one that does not name a folder, falls through to the built-in
  // default.
  if (const char* env = std::getenv("NUBELIA_SCHEMA_DIR"); env && *env) {
    if (fs::is_directory(env)) return fs::path(env);
  }
  fs::path def = NUBELIA_DEFAULT_SCHEMA_DIR;
  if (fs::is_directory(def)) return fs::canonical(def);
  return std::nullopt;
}

std::optional<fs::path> aeat_schema_dir() {
  auto dir = schema_dir();
  // The answer is the schema root, not its aeat subfolder: paths built on it still start with
  // "aeat/".
  if (dir && fs::exists(*dir / "aeat" / "all.xsd")) return dir;
  return std::nullopt;
}

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; "1" or "TRUE" does not.
  return ci && std::string(ci) == "true";
}

fs::path fixture(const std::string& name) { return fs::path(NUBELIA_TEST_FIXTURES) / name; }

std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
  // Directory iteration has no fixed order, so listings are comparable only after sorting.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> names_in_folder(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    // The data folder's lock file is left out, so expected listings need not name it.
    if (name != kDataFolderLockName) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  // One test covers a failed open and a failed write, since both leave the stream in a failed
  // state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

Json python_csv_rows(const fs::path& file, char delimiter, const std::string& encoding) {
  // File, encoding and delimiter travel as separate arguments, so none needs quoting inside the
  // script. newline='' leaves line breaks to the csv module, which needs them unchanged within
  // quoted fields.
  const auto out = run_process({"python3", "-c",
                                "import csv, json, sys\n"
                                "with open(sys.argv[1], newline='', encoding=sys.argv[2]) as f:\n"
                                "    print(json.dumps(list(csv.reader(f, delimiter=sys.argv[3]))))",
                                file.string(), encoding, std::string(1, delimiter)});
  if (out.exit_code != 0 || out.out.empty()) {
    ADD_FAILURE() << "python3 could not read " << file << ": " << out.err;
    return nullptr;
  }
  return Json::parse(out.out);
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  // The socket is closed so that the caller can bind the number itself.
  close(fd);
  return port;
}

}  // namespace nubelia::test
