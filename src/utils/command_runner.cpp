/*
 * Runs a program from an argument list, without a shell, and returns its exit status and captured
 * output with line breaks normalised. run_command checks the program path and hands over to the
 * run_platform built for the system: Windows peeks at a pipe between short waits on the process,
 * while the others spawn with posix_spawn and poll the pipes. One deadline, set just after the
 * start, covers both reading and waiting. A non-zero exit status is a normal result; a failed
 * start and a time-out are thrown.
 */
#include "utils/command_runner.h"

#include "utils/text.h"

#include <filesystem>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// POSIX leaves this declaration to the program; passing it on gives the child this process's
// environment.
extern char** environ;
#endif

namespace nubelia {
namespace {

#ifdef _WIN32

// Quotes one argument the way the C runtime's command-line parser reads it back.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Backslashes are counted, not copied, until the next character shows whether they need
  // escaping. Before a quote, n of them become 2n + 1: one backslash and a quote come out as three
  // backslashes and a quote. Before any other character they stay as they are.
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

CommandResult run_platform(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                           const CommandOptions&) {
  std::wstring cmdline;
  for (const auto& a : argv) {
    if (!cmdline.empty()) cmdline += L' ';
    cmdline += quote_argument(std::filesystem::path(a).wstring());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) throw CommandError("cannot create a pipe");
  // sa makes both ends inheritable, but the child needs only the write end.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                           0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = write_end;
  si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  std::wstring app = std::filesystem::path(argv[0]).wstring();
  BOOL started =
      CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  CloseHandle(write_end);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(read_end);
    throw CommandError("cannot start " + argv[0]);
  }
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool finished = false;
  for (;;) {
    DWORD avail = 0;
    // ReadFile would block on an empty pipe and hold up the deadline check, so it is called only
    // when bytes are waiting.
    while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      char buf[4096];
      DWORD got = 0;
      if (!ReadFile(read_end, buf, sizeof buf, &got, nullptr) || got == 0) break;
      raw.append(buf, got);
    }
    if (finished) break;
    // The end is told by the process, not by the pipe closing. The 20 ms wait also paces the loop
    // between looks at the pipe.
    if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) {
      finished = true;  // one more pass drains what is left in the pipe
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 1000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
      CloseHandle(read_end);
      throw CommandTimeout(argv[0] + " timed out");
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(read_end);
  return CommandResult{static_cast<int>(code), normalise_line_breaks(raw)};
}

#else

// A pipe whose ends are closed on exec, so programs other threads start do not inherit
// it; dup2 gives the child its own copy.
void open_pipe(int fds[2]) {
#ifdef __linux__
  if (pipe2(fds, O_CLOEXEC) != 0) throw CommandError(std::string("cannot create a pipe: ") + std::strerror(errno));
#else
  if (pipe(fds) != 0) throw CommandError(std::string("cannot create a pipe: ") + std::strerror(errno));
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
}

CommandResult run_platform(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                           const CommandOptions& options) {
  int out_pipe[2];
  int err_pipe[2] = {-1, -1};
  open_pipe(out_pipe);
  if (options.capture_error_output) {
    try {
      open_pipe(err_pipe);
    } catch (...) {
      // The first pipe is already open and has no owner object, so it is closed by hand.
      close(out_pipe[0]);
      close(out_pipe[1]);
      throw;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its standard input gets end of file at once instead of waiting for a
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (options.capture_error_output)
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time-out also ends whatever the program started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  // The pointers refer to argv's own strings, which outlive the spawn call; the list must end with
  // a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends must go: while one stays open, read never reports end of file and the
  // loop below would run to the deadline.
  close(out_pipe[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    if (err_pipe[0] >= 0) close(err_pipe[0]);
    // posix_spawn returns the error number itself, so rc is used here and not errno.
    throw CommandError("cannot start " + argv[0] + ": " + std::strerror(rc));
  }

  // Both streams are drained together, so a chatty standard error cannot block the child.
  std::string raw[2];
  // -1 marks a stream as finished; standard error starts that way when it is not captured.
  int fds[2] = {out_pipe[0], err_pipe[0]};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  // Runs until both streams end, which takes every holder of a write end closing it, including
  // programs the child started.
  while (fds[0] >= 0 || fds[1] >= 0) {
    // Worked out anew each round, so interruptions and partial reads do not extend the time. Less
    // than a whole millisecond counts as none left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfds[2];
    nfds_t n = 0;
    int which_fd[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      // Open streams are packed to the front and which_fd keeps their origin: with standard output
      // closed, pfds[0] is standard error and which_fd[0] is 1, so its bytes go to raw[1].
      pfds[n] = pollfd{fds[i], POLLIN, 0};
      which_fd[n++] = i;
    }
    int ready = poll(pfds, n, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (nfds_t k = 0; k < n; ++k) {
      // A hang-up may come without POLLIN; it must still lead to read, whose 0 closes the stream
      // and lets the loop end.
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = which_fd[k];
      char buf[4096];
      ssize_t got = read(fds[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {  // end of this stream
        close(fds[i]);
        fds[i] = -1;
        continue;
      }
      raw[i].append(buf, static_cast<size_t>(got));
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);

  int status = 0;
  if (!timed_out) {
    // Output closed; the program may still linger, so the deadline holds for the wait too.
    for (;;) {
      // WNOHANG returns at once with 0 while the child runs, so the deadline can be checked every
      // 5 ms or so.
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) throw CommandError("lost track of " + argv[0]);
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      usleep(5000);
    }
  }
  if (timed_out) {
    // The child leads its own group, so its pid is also the group's number and the negative form
    // reaches the whole group. The waitpid below then collects the child so that no zombie stays.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw CommandTimeout(argv[0] + " timed out after " + std::to_string(timeout.count()) + " ms");
  }
  // An exit with 3 gives 3; a program ended by a signal has no exit status and gives -1.
  int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return CommandResult{exit_status, normalise_line_breaks(raw[0]), normalise_line_breaks(raw[1])};
}

#endif

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const CommandOptions& options) {
  // The empty check comes first because argv[0] must exist. A relative path is refused, so the
  // program found does not depend on the current folder or a search path.
  if (argv.empty() || !std::filesystem::path(argv[0]).is_absolute()) {
    throw CommandError("a command needs an absolute program path");
  }
  return run_platform(argv, timeout, options);
}

}  // namespace nubelia
