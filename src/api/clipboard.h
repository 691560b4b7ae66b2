#pragma once
// The system clipboard as the bridge object sees it. A page loaded from local files may not
// write the clipboard itself on every web engine, so it asks the backend; the platform
// provides the clipboard (run on the GUI thread).
#include <stdexcept>
#include <string>

namespace nubelia::api {

// There is no clipboard to write to: no GUI, or none was installed.
class ClipboardUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts `text` (UTF-8) on the clipboard, replacing what it held; callable from any thread.
  // Throws ClipboardUnavailable when there is no clipboard, another error when the write
  // fails.
  virtual void copy_text(const std::string& text) = 0;
};

}  // namespace nubelia::api
