#pragma once
// A bridge object over a fresh data folder (settings file and database), called through
// the dispatcher the way the page calls it.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_test_support.h"
#include "api/app_api.h"
#include "services/documents/pdf_renderer.h"
#include "services/storage/storage_service.h"
#include "support/app_data_support.h"
#include "utils/json.h"
#include "utils/logging.h"

namespace nubelia::test {

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_to_stderr(false);
    api_ = std::make_unique<api::AppApi>(pdf_renderer(), nubelia::api::OutsidePeers::loopback(), data_.folders());
  }
  // What the bridge prints its PDFs with: none unless the fixture gives one.
  virtual std::shared_ptr<PdfRenderer> pdf_renderer() const { return nullptr; }
  void TearDown() override {
    api_.reset();
    set_log_to_stderr(true);
  }
  // The answer of a page call given its arguments as JSON text.
  Json call(const std::string& method, const std::string& args = "[]") {
    auto out = api_->call(method, Json::parse(args));
    EXPECT_TRUE(out.resolved) << method << ": " << out.error;
    return out.result;
  }
  StorageService& store() { return *api_->storage(); }
  ScopedAppDataDir data_;
  std::unique_ptr<api::AppApi> api_;
};

// The same with a recording page bound, so the events the bridge sends can be read back;
// arguments are given as JSON.
class BridgePageTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    api_->bind_emitter(std::make_shared<api::EventEmitter>(page_));
  }
  Json call(const std::string& method, Json args = Json::array()) { return BridgeTest::call(method, args.dump()); }
  // The scripts the page was sent that name `channel`, in the order they were sent.
  std::vector<std::string> scripts_with(const std::string& channel) const {
    std::vector<std::string> out;
    for (const auto& s : page_->scripts())
      if (s.find(channel) != std::string::npos) out.push_back(s);
    return out;
  }
  std::shared_ptr<RecordingPage> page_ = std::make_shared<RecordingPage>();
};

// The member names of an answer, in order.
inline std::vector<std::string> keys_of(const Json& answer) {
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace nubelia::test
