#pragma once
// What the page-method families share with the bridge beyond the services: the bound
// emitter, the page's language, the shell's window list and dialogs, the save dialog's
// answers, the event log and the data folders the composition root was given. The shell and the tests replace some of
// them after the methods are registered, so families hold this object and read the current value per call.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/bridge_event_log.h"
#include "api/clipboard.h"
#include "api/event_emitter.h"
#include "api/file_dialogs.h"
#include "api/page_paths.h"
#include "api/page_window.h"
#include "config/data_folders.h"
#include "utils/os_utils.h"

namespace nubelia::api {

class BridgeState {
 public:
  explicit BridgeState(DataFolders folders) : folders_(std::move(folders)) {}

  // Fixed for the life of the bridge: where the page's files, exports and reports go.
  const DataFolders& folders() const { return folders_; }

  std::shared_ptr<EventEmitter> emitter() const;
  void set_emitter(std::shared_ptr<EventEmitter> emitter);

  std::string current_lang() const;
  void set_current_lang(std::string lang);

  // Either may be empty (no GUI yet, or a test without one).
  std::shared_ptr<WindowHost> window_host() const;
  void set_window_host(std::shared_ptr<WindowHost> host);
  std::shared_ptr<FileDialogs> file_dialogs() const;
  void set_file_dialogs(std::shared_ptr<FileDialogs> dialogs);

  // Empty until the shell installs the GUI's clipboard.
  std::shared_ptr<Clipboard> clipboard() const;
  void set_clipboard(std::shared_ptr<Clipboard> clipboard);

  // How folders, files and links reach the system: the system's open command until the
  // shell installs its own; setting none goes back to that command. Never empty.
  std::shared_ptr<Opener> opener() const;
  void set_opener(std::shared_ptr<Opener> opener);
  // May be empty when the event log could not be built.
  std::shared_ptr<BridgeEventLog> event_log() const;
  void set_event_log(std::shared_ptr<BridgeEventLog> event_log);

  // What the native save dialog answered to this page (see page_destination()).
  SaveDialogAnswers& save_dialog_answers() const { return save_dialog_answers_; }
  // What the native open dialog answered to this page: the files an import may read
  // (see page_import_allowed()).
  SaveDialogAnswers& open_dialog_answers() const { return open_dialog_answers_; }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<EventEmitter> emitter_;
  std::string current_lang_ = "es";
  std::shared_ptr<WindowHost> window_host_;
  std::shared_ptr<FileDialogs> file_dialogs_;
  std::shared_ptr<BridgeEventLog> event_log_;
  std::shared_ptr<Clipboard> clipboard_;
  std::shared_ptr<Opener> opener_ = std::make_shared<CommandOpener>();
  mutable SaveDialogAnswers save_dialog_answers_;
  mutable SaveDialogAnswers open_dialog_answers_;
  const DataFolders folders_;
};

// One existing file chosen in the native open dialog on the main window: {ok, path} (the
// path remembered as an open-dialog answer), {ok: false, cancelled: true}, or {ok: false,
// error: "no window"}. Throws when the dialogs are missing or the dialog cannot open.
Json pick_one_file(const BridgeState& bridge, const std::vector<std::string>& file_types,
                   const std::string& title = "");

// The native save dialog on the main window. `no_window` when no window is open; otherwise
// `path` is the first path answered (remembered as a dialog answer, see page_destination()),
// empty when the user cancelled. Throws when the dialogs are missing or the dialog fails.
struct SaveDialogChoice {
  bool no_window = false;
  std::string path;
};
SaveDialogChoice ask_save_path(const BridgeState& bridge, const std::vector<std::string>& file_types,
                               const std::string& save_filename, const std::string& directory);

}  // namespace nubelia::api
