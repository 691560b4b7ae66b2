#pragma once
// Helpers for tests that drive the real Qt web view offscreen.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>

#include "api/method_registry.h"
#include "api/page_values.h"
#include "api/serializers.h"
#include "platform/gui.h"
#include "utils/json.h"

namespace nubelia::test {

// Runs the GUI event loop until `done` holds or the guard of `limit` runs out (a hung
// page then fails the test instead of hanging it). Answers whether `done` held.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// Evaluates `expression` (a JSON.stringify(...) text) in the page until it gives a value
// other than "null"/undefined; answers the parsed value, or null when the guard runs out.
inline Json page_value(QWebEnginePage* page, const std::string& expression) {
  Json value;
  bool have = false;
  spin_until([&] {
    struct Reply {
      bool answered = false;
      QString text;
    };
    auto reply = std::make_shared<Reply>();
    page->runJavaScript(QString::fromStdString(expression), [reply](const QVariant& v) {
      reply->text = v.toString();
      reply->answered = true;
    });
    spin_until([&] { return reply->answered; }, std::chrono::seconds(10));
    if (!reply->text.isEmpty() && reply->text != "null") {
      value = Json::parse(reply->text.toStdString());
      have = true;
    }
    return have;
  });
  return value;
}

// A fixture's registry of page methods answering a window's calls.
class RegistryCalls : public api::PageCalls {
 public:
  explicit RegistryCalls(const api::MethodRegistry& registry) : registry_(registry) {}
  api::CallOutcome call(const std::string& method, const Json& args) const override {
    return api::dispatch(registry_, method, args);
  }

 private:
  const api::MethodRegistry& registry_;
};

}  // namespace nubelia::test
