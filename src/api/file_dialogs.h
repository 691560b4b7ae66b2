#pragma once
// The native file dialogs as the bridge object sees them. The platform provides them (run
// on the GUI thread); the calling page thread waits for the user's answer.
#include <cstdint>
#include <string>
#include <vector>

#include "api/serializers.h"

namespace nubelia::api {

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;

  // An open dialog on the window `window` (an id of WindowHost::open_windows) for existing
  // files. `file_types` are filters written as a label and the patterns in parentheses,
  // separated by ";" ("Image files (*.png;*.jpg)"); `directory` empty lets the platform
  // choose where to start; `title` empty keeps the platform's own title. Answers the
  // chosen paths as a list (or one path as a text); null or an empty list when the user
  // cancelled. Throws when the dialog cannot open.
  virtual Json open_file_dialog(std::uint64_t window, const std::vector<std::string>& file_types, bool allow_multiple,
                                const std::string& directory, const std::string& title) = 0;

  // A save dialog on the window `window` for a new or existing file, offering
  // `save_filename` as the name and `file_types` (same form as above) in that order;
  // `directory` as above. Answers the chosen path as a text, or a list of paths; null, ""
  // or an empty list when the user cancelled. Throws when the dialog cannot open (this
  // default: for platforms without one).
  virtual Json save_file_dialog(std::uint64_t window, const std::vector<std::string>& file_types,
                                const std::string& save_filename, const std::string& directory);

  // A folder dialog on the window `window` for one existing folder, `title` as above.
  // Answers its path as a text; null or "" when the user cancelled. Throws when the dialog
  // cannot open (this default: for platforms without one).
  virtual Json folder_dialog(std::uint64_t window, const std::string& title);
};

// The first path of a dialog's answer; empty when the user chose nothing.
std::string first_dialog_path(const Json& answer);

}  // namespace nubelia::api
