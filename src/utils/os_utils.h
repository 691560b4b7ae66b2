#pragma once
// Opening folders, files and links with the system's handlers. The core only talks to the
// `Opener` interface; the desktop build installs a Qt one, and the default runs the
// system's open command. Paths and links always travel as one argument, never through a
// shell.
#include <memory>
#include <string>
#include <vector>

namespace nubelia {

class Opener {
 public:
  virtual ~Opener() = default;
  // Shows a folder in the file manager or opens a file in its default application.
  // `path` is absolute. True once the request was handed over; nothing is awaited.
  virtual bool open_path(const std::string& path) = 0;
  // Opens a web link in the default browser.
  virtual bool open_url(const std::string& url) = 0;
};

// Runs "xdg-open" ("open" on macOS), looked up on PATH at each call, with the target as its
// only argument.
class CommandOpener : public Opener {
 public:
  explicit CommandOpener(std::string command = default_command());
  bool open_path(const std::string& path) override;
  bool open_url(const std::string& url) override;
  static std::string default_command();

 private:
  std::string command_;
};

// The full path of an executable file named `name` in a folder of PATH (a name with a
// "/" is returned as it is); the empty text when there is none.
std::string find_program_on_path(const std::string& name);

// Starts argv[0] (looked up on PATH) with the given arguments, detached: no shell, not
// waited for, no zombie left behind. True when the program was started. `extra_env`
// ("NAME=value" entries) is added to this process's environment for the program.
bool start_detached(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

// Through `opener`: false for an empty path, a path naming a file, or any failure; creates
// the folder with its parents first.
bool open_folder(Opener& opener, const std::string& path);
// Through `opener`: false for an empty or missing path, or when the request fails; creates
// nothing.
bool open_file(Opener& opener, const std::string& path);

}  // namespace nubelia
