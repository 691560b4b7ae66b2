#pragma once
// A native window with an embedded web view whose page reaches one backend through a
// QWebChannel: the script injected at document creation gives the page
// window.nubelia.api.<method>(...args), each returning a Promise of the answer.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QWidget>

#include "api/method_registry.h"
#include "api/page_values.h"
#include "api/page_window.h"

class QWebEngineView;

namespace nubelia::platform {

// Answers the window's page calls (method name, JSON array of arguments), on worker threads.
using CallHandler = std::shared_ptr<const api::PageCalls>;

struct WindowOptions {
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool on_top = false;
};

// The object the page talks to. Each call runs on a worker thread; its answer comes back
// through `answered`, emitted on this object's thread, carrying the call's id.
class ChannelBridge : public QObject {
  Q_OBJECT
 public:
  ChannelBridge(CallHandler handler, QThreadPool* pool, QObject* parent = nullptr);
  Q_INVOKABLE void call(const QString& id, const QString& method, const QString& args_json);

 signals:
  // resolved: the Promise resolves with the JSON value; otherwise it rejects with
  // {"error", "kind"}.
  void answered(const QString& id, bool resolved, const QString& payload_json);

 private:
  CallHandler handler_;
  QThreadPool* pool_;
};

// Loaded state shared between the window (GUI thread) and the emitter (any thread).
struct PageLoadState {
  std::mutex lock;
  bool loaded = false;
  std::vector<std::function<void()>> handlers;
  void mark_loaded();
};

class WebWindow : public QWidget {
  Q_OBJECT
 public:
  WebWindow(std::uint64_t id, const WindowOptions& options, CallHandler handler, QThreadPool* pool);
  ~WebWindow() override;

  std::uint64_t id() const { return id_; }
  QWebEngineView* view() const { return view_; }
  std::shared_ptr<PageLoadState> load_state() const { return load_state_; }

  // The script given to every page: qwebchannel.js and the window.nubelia.api bootstrap.
  static QString bridge_script();

 private:
  std::uint64_t id_;
  QWebEngineView* view_;
  std::shared_ptr<PageLoadState> load_state_ = std::make_shared<PageLoadState>();
};

// The core's view of a window: scripts queued to the GUI thread, loaded notification.
class WebPageWindow : public api::PageWindow {
 public:
  explicit WebPageWindow(WebWindow* window);
  void run_script(const std::string& script) override;
  bool has_loaded_notification() const override { return true; }
  std::optional<bool> loaded_already() const override;
  void on_loaded(std::function<void()> handler) override;

 private:
  QPointer<WebWindow> window_;
  std::shared_ptr<PageLoadState> state_;
};

}  // namespace nubelia::platform
