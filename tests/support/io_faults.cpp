/*
 * Stands in front of the C library's sync and rename calls, keeping the rules and the record in
 * one State behind a mutex. Both sync functions go through sync_through and checked_sync to
 * decide(), while rename asks decide() directly. A rule's error comes back as -1 with errno set
 * and the real call is not made; otherwise the next definition, found by dlsym, runs. With no
 * IoFaults armed the calls go on without recording or taking the mutex.
 */
#include "support/io_faults.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace nubelia::test {
namespace {

struct Rule {
  PathMatch matches;
  int err;
};

struct State {
  std::mutex mutex;
  std::vector<Rule> sync_rules;
  std::vector<Rule> rename_rules;
  std::vector<IoEvent> events;
  int failures = 0;
};

std::atomic<bool> armed{false};

State& state() {
  static State s;
  return s;
}

// A sync gets only a descriptor, so the path comes from the link the kernel keeps for it in /proc.
// readlink adds no terminating zero, hence the string is built from the length; a failure gives an
// empty path.
std::string path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string absolute_text(const char* path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  return ec ? std::string(path) : absolute.lexically_normal().string();
}

// The error a rule gives the call, or 0; the call is recorded either way.
int decide(IoEvent event, const std::vector<Rule> State::*rules) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A rename is matched by its new name, a sync by the path synced. The first matching rule wins,
  // so a later rule for the same path has no effect while the earlier one stands.
  const std::string& subject = event.kind == IoEvent::rename ? event.to : event.path;
  int err = 0;
  for (const Rule& rule : s.*rules) {
    if (rule.matches(subject)) {
      err = rule.err;
      break;
    }
  }
  // Only a rule's error marks the event as failed: it is recorded before the real call, whose own
  // result is not noted.
  event.failed = err != 0;
  if (err != 0) ++s.failures;
  s.events.push_back(std::move(event));
  return err;
}

template <class F>
F real(const char* name) {
  // RTLD_NEXT skips this program's own definition; an ordinary lookup could find it again and
  // recurse without end.
  void* symbol = ::dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) std::abort();
  return reinterpret_cast<F>(symbol);
}

int checked_sync(int fd) {
  if (!armed.load()) return 0;
  return decide(IoEvent{IoEvent::sync, path_of(fd), {}}, &State::sync_rules);
}

}  // namespace

IoFaults::IoFaults() {
  if (armed.exchange(true)) throw std::logic_error("one IoFaults at a time");
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.events.clear();
  s.failures = 0;
}

// Rules go with the object, while the record stays in the shared state until the next constructor
// clears it.
IoFaults::~IoFaults() {
  armed.store(false);
  clear_rules();
}

void IoFaults::fail_sync(PathMatch matches, int err) {
  std::lock_guard lock(state().mutex);
  state().sync_rules.push_back({std::move(matches), err});
}

void IoFaults::fail_rename(PathMatch matches, int err) {
  std::lock_guard lock(state().mutex);
  state().rename_rules.push_back({std::move(matches), err});
}

void IoFaults::clear_rules() {
  std::lock_guard lock(state().mutex);
  state().sync_rules.clear();
  state().rename_rules.clear();
}

std::vector<IoEvent> IoFaults::events() const {
  std::lock_guard lock(state().mutex);
  return state().events;
}

int IoFaults::failures() const {
  std::lock_guard lock(state().mutex);
  return state().failures;
}

PathMatch ends_with(std::string suffix) {
  return [suffix = std::move(suffix)](const std::string& path) {
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
}

PathMatch in_folder(std::string folder) {
  folder = absolute_text(folder.c_str());
  // The character after the prefix must be a slash: for "/tmp/a", "/tmp/a/x" matches but "/tmp/ab"
  // does not.
  return [folder](const std::string& path) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
  };
}

}  // namespace nubelia::test

using nubelia::test::checked_sync;

namespace {
int sync_through(int (*next)(int), int fd) {
  if (const int err = checked_sync(fd)) {
    errno = err;
    return -1;
  }
  return next(fd);
}
}  // namespace

// The program's own definitions: the dynamic linker binds the libraries' calls to them too.
extern "C" int fsync(int fd) {
  static const auto next = nubelia::test::real<int (*)(int)>("fsync");
  return sync_through(next, fd);
}

extern "C" int fdatasync(int fd) {
  static const auto next = nubelia::test::real<int (*)(int)>("fdatasync");
  return sync_through(next, fd);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto next = nubelia::test::real<int (*)(const char*, const char*)>("rename");
  if (nubelia::test::armed.load()) {
    const int err =
        nubelia::test::decide(nubelia::test::IoEvent{nubelia::test::IoEvent::rename, nubelia::test::absolute_text(from),
                                                     nubelia::test::absolute_text(to)},
                              &nubelia::test::State::rename_rules);
    if (err != 0) {
      errno = err;
      return -1;
    }
  }
  return next(from, to);
}
