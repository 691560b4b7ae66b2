#pragma once
// Kernel I/O errors for the program's own calls: a test program that uses this defines
// fsync, fdatasync and rename itself, so every call to them (the application's code,
// SQLite's and the C++ library's) comes here first and goes on to the C library's unless a
// rule armed by an IoFaults object matches the path it works on. While one is armed, every
// sync and rename is recorded in order, so a test can tell that a file was synced before it
// got its name.
#include <functional>
#include <string>
#include <vector>

namespace nubelia::test {

struct IoEvent {
  enum Kind { sync, rename };
  Kind kind;
  std::string path;  // the file or folder synced; the name renamed
  std::string to;    // rename: the new name
  bool failed = false;
};

using PathMatch = std::function<bool(const std::string& path)>;

// One at a time; disarmed when it goes.
class IoFaults {
 public:
  IoFaults();
  ~IoFaults();
  IoFaults(const IoFaults&) = delete;
  IoFaults& operator=(const IoFaults&) = delete;

  // An fsync or fdatasync of a file or folder whose path matches fails with `err`.
  void fail_sync(PathMatch matches, int err = 5 /* EIO */);
  // A rename onto a path that matches fails with `err` (nothing is renamed).
  void fail_rename(PathMatch matches, int err = 5 /* EIO */);
  // No rule any more; the record stays.
  void clear_rules();

  std::vector<IoEvent> events() const;
  // How many failures the rules made.
  int failures() const;
};

// A path match: the path ends with `suffix`.
PathMatch ends_with(std::string suffix);
// A path match: the path lies in `folder` (the folder itself included).
PathMatch in_folder(std::string folder);

}  // namespace nubelia::test
