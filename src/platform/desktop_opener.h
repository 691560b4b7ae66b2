#pragma once
// Opens folders, files and links through Qt's desktop services (the platform's own
// handlers). Safe to call from any thread: requests are run on the GUI thread.
#include "utils/os_utils.h"

namespace nubelia::platform {

class DesktopOpener : public Opener {
 public:
  bool open_path(const std::string& path) override;
  bool open_url(const std::string& url) override;
};

}  // namespace nubelia::platform
