/*
 * Reads the first path out of a dialog's answer, and gives save and folder dialogs a default that
 * throws for platforms that don't override them.
 */
#include "api/file_dialogs.h"

#include <stdexcept>

namespace nubelia::api {

std::string first_dialog_path(const Json& answer) {
  if (answer.is_string()) return answer.get<std::string>();
  // ["a", "b"] gives "a"; null, [] and [5] give the empty text.
  if (answer.is_array() && !answer.empty() && answer.front().is_string()) return answer.front().get<std::string>();
  return "";
}

Json FileDialogs::save_file_dialog(std::uint64_t, const std::vector<std::string>&, const std::string&,
                                   const std::string&) {
  throw std::runtime_error("save dialogs are not available");
}

Json FileDialogs::folder_dialog(std::uint64_t, const std::string&) {
  throw std::runtime_error("folder dialogs are not available");
}

}  // namespace nubelia::api
