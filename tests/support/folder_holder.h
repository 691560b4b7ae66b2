#pragma once
// A child process that holds a data folder, for the tests of one process per data folder.
// It is forked: start it before this process holds anything, or it inherits those holds.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace nubelia::test {

// A child process that runs `before`, takes the folder (waiting up to `wait`), runs `then`,
// says so through a pipe and waits to be killed. With `awaited`, the constructor waits
// until it has taken the folder.
class Holder {
 public:
  explicit Holder(const std::filesystem::path& folder, std::chrono::milliseconds wait = std::chrono::milliseconds(0),
                  const std::function<void()>& before = {}, const std::function<void()>& then = {},
                  bool awaited = true);
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  pid_t pid() const { return pid_; }
  // Whether the child has said it took the folder, waiting up to `within` for it.
  bool took(std::chrono::milliseconds within);
  void kill();

 private:
  pid_t pid_ = 0;
  int ready_ = -1;
  bool got_ = false;
};

// Whether another open file holds a flock on `path` now.
bool locked_elsewhere(const std::filesystem::path& path);

}  // namespace nubelia::test
