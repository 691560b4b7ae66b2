/*
 * Guards the replaceable parts of the bridge with one mutex and runs the native open and save
 * dialogs on top of them. Getters hand out copies of the shared pointers, so a caller goes on
 * using the object it got even if a setter replaces it meanwhile, and no lock is held during a
 * dialog. Both dialog functions look for a window first, then for the dialogs, and remember the
 * answered path in separate stores for opening and saving.
 */
#include "api/bridge_state.h"

#include <stdexcept>

namespace nubelia::api {

std::shared_ptr<EventEmitter> BridgeState::emitter() const {
  std::lock_guard guard(lock_);
  return emitter_;
}

void BridgeState::set_emitter(std::shared_ptr<EventEmitter> emitter) {
  std::lock_guard guard(lock_);
  emitter_ = std::move(emitter);
}

std::string BridgeState::current_lang() const {
  std::lock_guard guard(lock_);
  // A copy, since a reference would be read after the lock is released, while another thread may
  // be replacing the text.
  return current_lang_;
}

void BridgeState::set_current_lang(std::string lang) {
  std::lock_guard guard(lock_);
  current_lang_ = std::move(lang);
}

std::shared_ptr<WindowHost> BridgeState::window_host() const {
  std::lock_guard guard(lock_);
  return window_host_;
}

void BridgeState::set_window_host(std::shared_ptr<WindowHost> host) {
  std::lock_guard guard(lock_);
  window_host_ = std::move(host);
}

std::shared_ptr<FileDialogs> BridgeState::file_dialogs() const {
  std::lock_guard guard(lock_);
  return file_dialogs_;
}

void BridgeState::set_file_dialogs(std::shared_ptr<FileDialogs> dialogs) {
  std::lock_guard guard(lock_);
  file_dialogs_ = std::move(dialogs);
}

std::shared_ptr<BridgeEventLog> BridgeState::event_log() const {
  std::lock_guard guard(lock_);
  return event_log_;
}

void BridgeState::set_event_log(std::shared_ptr<BridgeEventLog> event_log) {
  std::lock_guard guard(lock_);
  event_log_ = std::move(event_log);
}

std::shared_ptr<Opener> BridgeState::opener() const {
  std::lock_guard guard(lock_);
  return opener_;
}

void BridgeState::set_opener(std::shared_ptr<Opener> opener) {
  // Swapping an empty pointer for the command opener here is what lets callers of opener() skip a
  // null check.
  if (!opener) opener = std::make_shared<CommandOpener>();
  std::lock_guard guard(lock_);
  opener_ = std::move(opener);
}

std::shared_ptr<Clipboard> BridgeState::clipboard() const {
  std::lock_guard guard(lock_);
  return clipboard_;
}

void BridgeState::set_clipboard(std::shared_ptr<Clipboard> clipboard) {
  std::lock_guard guard(lock_);
  clipboard_ = std::move(clipboard);
}

Json pick_one_file(const BridgeState& bridge, const std::vector<std::string>& file_types, const std::string& title) {
  auto host = bridge.window_host();
  auto windows = host ? host->open_windows() : std::vector<std::uint64_t>{};
  // Checked before the dialogs, so a bridge with neither answers "no window" instead of throwing.
  if (windows.empty()) return Json{{"ok", false}, {"error", "no window"}};
  auto dialogs = bridge.file_dialogs();
  if (!dialogs) throw std::runtime_error("file dialogs are not available");
  const auto path = first_dialog_path(dialogs->open_file_dialog(windows.front(), file_types, false, "", title));
  // Returns before remember(), so a cancel leaves the open-dialog answers as they were.
  if (path.empty()) return Json{{"ok", false}, {"cancelled", true}};
  bridge.open_dialog_answers().remember(path);
  return Json{{"ok", true}, {"path", path}};
}

SaveDialogChoice ask_save_path(const BridgeState& bridge, const std::vector<std::string>& file_types,
                               const std::string& save_filename, const std::string& directory) {
  auto host = bridge.window_host();
  auto windows = host ? host->open_windows() : std::vector<std::uint64_t>{};
  // Sets no_window with an empty path. Callers must test no_window first, because an empty path
  // alone means the user cancelled.
  if (windows.empty()) return {true, {}};
  auto dialogs = bridge.file_dialogs();
  if (!dialogs) throw std::runtime_error("file dialogs are not available");
  SaveDialogChoice choice;
  choice.path = first_dialog_path(dialogs->save_file_dialog(windows.front(), file_types, save_filename, directory));
  bridge.save_dialog_answers().remember(choice.path);
  return choice;
}

}  // namespace nubelia::api
