#pragma once
// The system clipboard through Qt's clipboard of the running GUI application. Safe to call
// from any thread: the write runs on the GUI thread.
#include "api/clipboard.h"

namespace nubelia::platform {

class DesktopClipboard : public api::Clipboard {
 public:
  // Throws api::ClipboardUnavailable when no GUI application runs.
  void copy_text(const std::string& text) override;
};

}  // namespace nubelia::platform
