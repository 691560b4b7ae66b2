/*
 * Shows a web page in a native widget and carries its JavaScript calls to a C++ handler and back.
 * The injected script turns a call on window.nubelia.api into a numbered message to
 * ChannelBridge::call, which has it answered on a pool thread; the `answered` signal then lets the
 * script settle the Promise kept under that number. In the other direction, WebPageWindow queues
 * scripts to the widget's thread. Both window classes share one PageLoadState, whose mutex decides
 * whether a load handler is stored or run at once.
 */
#include "platform/web_window.h"

#include <QFile>
#include <QMetaObject>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <stdexcept>
#include "utils/json.h"

namespace nubelia::platform {
namespace {

// Calls made before the channel is up wait in `queue`; each answer finds its call by id.
constexpr const char* kBootstrap = R"JS(
(function () {
  if (window.nubelia && window.nubelia.api) return;
  var pending = {}, queue = [], seq = 0, bridge = null;
  function send(c) { bridge.call(c.id, c.method, JSON.stringify(c.args)); }
  function invoke(method, args) {
    return new Promise(function (resolve, reject) {
      var c = { id: String(++seq), method: method, args: args };
      pending[c.id] = { resolve: resolve, reject: reject };
      if (bridge) send(c); else queue.push(c);
    });
  }
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.nubelia_bridge;
    bridge.answered.connect(function (id, resolved, payload) {
      var p = pending[id];
      if (!p) return;
      delete pending[id];
      var value;
      try { value = JSON.parse(payload); } catch (e) { p.reject(e); return; }
      if (resolved) { p.resolve(value); return; }
      var err = new Error(value.error);
      err.kind = value.kind;
      p.reject(err);
    });
    queue.splice(0).forEach(send);
  });
  var api = new Proxy({}, {
    get: function (target, name) {
      // Not a thenable: awaiting window.nubelia.api itself must not make a call.
      if (typeof name !== 'string' || name === 'then') return undefined;
      return function () { return invoke(name, Array.prototype.slice.call(arguments)); };
    }
  });
  window.nubelia = window.nubelia || {};
  window.nubelia.api = api;
})();
)JS";

// Invalid UTF-8 in a string becomes U+FFFD; the library's default would throw on the pool thread
// before an answer is emitted.
std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

ChannelBridge::ChannelBridge(CallHandler handler, QThreadPool* pool, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), pool_(pool) {}

// The task takes its own copies of the handler pointer and the texts, so it needs no member of the
// bridge while it works. Tasks may finish in another order than they were called; the id pairs
// each answer with its Promise.
void ChannelBridge::call(const QString& id, const QString& method, const QString& args_json) {
  QPointer<ChannelBridge> self(this);
  auto handler = handler_;
  pool_->start([self, handler, id, method = method.toStdString(), args = args_json.toStdString()] {
    const api::CallOutcome outcome = api::answer_page_call(*handler, method, args);
    std::string payload = outcome.resolved ? dump_json(outcome.result)
                                           : dump_json(Json{{"error", outcome.error}, {"kind", outcome.kind}});
    bool resolved = outcome.resolved;
    if (!self) return;
    QMetaObject::invokeMethod(
        self.data(),
        [self, id, resolved, text = QString::fromStdString(payload)] {
          if (self) emit self->answered(id, resolved, text);
        },
        Qt::QueuedConnection);
  });
}

// The first call flips `loaded` and takes the waiting handlers; a later one, as after a reload,
// returns early, so no handler runs twice.
void PageLoadState::mark_loaded() {
  std::vector<std::function<void()>> to_call;
  {
    std::lock_guard guard(lock);
    if (loaded) return;
    loaded = true;
    to_call.swap(handlers);
  }
  // Called with the mutex released: a handler that itself calls on_loaded or loaded_already would
  // otherwise deadlock on it.
  for (auto& h : to_call) h();
}

// The bootstrap constructs a QWebChannel, which qwebchannel.js defines, so the library text has to
// come first.
QString WebWindow::bridge_script() {
  QFile channel_js(":/qtwebchannel/qwebchannel.js");
  QString text;
  if (channel_js.open(QIODevice::ReadOnly)) text = QString::fromUtf8(channel_js.readAll());
  return text + "\n" + QString::fromUtf8(kBootstrap);
}

WebWindow::WebWindow(std::uint64_t id, const WindowOptions& options, CallHandler handler, QThreadPool* pool)
    : id_(id), view_(new QWebEngineView(this)) {
  // Closing destroys the widget, so it must be allocated with new, and other holders need a
  // QPointer or the shared load state.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromStdString(options.title));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  resize(options.width, options.height);
  if (options.min_width || options.min_height) setMinimumSize(options.min_width, options.min_height);
  // Comes after the minimum size because it sets both limits: a fixed 800x600 window stays so
  // whatever minimum was given.
  if (!options.resizable) setFixedSize(options.width, options.height);
  if (options.on_top) setWindowFlag(Qt::WindowStaysOnTopHint, true);

  auto* page = view_->page();
  auto* channel = new QWebChannel(page);
  // The name must match channel.objects.nubelia_bridge in the bootstrap. The page owns the channel
  // and the channel owns the bridge, so they are destroyed together.
  channel->registerObject(QStringLiteral("nubelia_bridge"), new ChannelBridge(std::move(handler), pool, channel));
  page->setWebChannel(channel);

  QWebEngineScript script;
  script.setName(QStringLiteral("nubelia-bridge"));
  script.setSourceCode(bridge_script());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The main world shares its globals with the page's own scripts; in an isolated world they would
  // not see window.nubelia.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);

  auto state = load_state_;
  // The success flag is ignored: a failed load also counts as loaded and releases the handlers.
  connect(view_, &QWebEngineView::loadFinished, this, [state](bool) { state->mark_loaded(); });
  // Loading starts last, when channel, script and signal connection are in place for the first
  // document.
  view_->setUrl(QUrl(QString::fromStdString(options.url)));
}

WebWindow::~WebWindow() = default;

WebPageWindow::WebPageWindow(WebWindow* window) : window_(window), state_(window->load_state()) {}

// Throws when the window is already gone; if it goes while the script is queued, the script is
// dropped silently. The script's result is not returned.
void WebPageWindow::run_script(const std::string& script) {
  QPointer<WebWindow> window = window_;
  if (!window) throw std::runtime_error("the window is gone");
  // Queued to the GUI thread and not waited for, so no caller blocks, also once the GUI
  // loop has ended; one thread's scripts keep their order.
  QMetaObject::invokeMethod(
      window.data(),
      [window, text = QString::fromStdString(script)] {
        if (window) window->view()->page()->runJavaScript(text);
      },
      Qt::QueuedConnection);
}

std::optional<bool> WebPageWindow::loaded_already() const {
  std::lock_guard guard(state_->lock);
  return state_->loaded;
}

// Test and store happen under one lock, so mark_loaded cannot slip in between and leave the
// handler waiting. The handler runs on the caller's thread if the page has loaded, otherwise on
// the thread that calls mark_loaded.
void WebPageWindow::on_loaded(std::function<void()> handler) {
  {
    std::lock_guard guard(state_->lock);
    if (!state_->loaded) {
      state_->handlers.push_back(std::move(handler));
      return;
    }
  }
  handler();
}

}  // namespace nubelia::platform
