#pragma once
// A bridge object whose e-mail goes to the loopback SMTP peers: the data folder in a
// temporary folder, a stand-in PDF renderer, the page's events recorded, and the peers'
// authority trusted.
#include <memory>
#include <string>

#include "api/api_test_support.h"
#include "api/app_api.h"
#include "integration/core/smtp_peer.h"
#include "services/invoicing/issuing_fixture.h"
#include "support/app_data_support.h"
#include "utils/json.h"

namespace nubelia::test {

class SmtpBridgeTest : public SmtpPeerTest {
 protected:
  void SetUp() override {
    SmtpPeerTest::SetUp();
    if (HasFatalFailure()) return;
    api_ = std::make_unique<api::AppApi>(renderer_, nubelia::api::OutsidePeers::loopback(), app_.folders());
    api_->set_smtp_ca_bundle(pki_->ca_cert_path().string());
    api_->bind_emitter(std::make_shared<api::EventEmitter>(page_));
  }
  void TearDown() override { api_.reset(); }

  // The SMTP settings of a peer on `port`, over TLS, with its login.
  void smtp(int port, const std::string& password = kSmtpPassword) {
    api_->secure_config()->set_smtp_config(
        Json{{"host", "127.0.0.1"}, {"port", port}, {"user", kSmtpUser}, {"password", password}, {"use_tls", true}});
  }

  ScopedAppDataDir app_;
  std::shared_ptr<StandInRenderer> renderer_ = std::make_shared<StandInRenderer>();
  std::shared_ptr<RecordingPage> page_ = std::make_shared<RecordingPage>();
  std::unique_ptr<api::AppApi> api_;
};

}  // namespace nubelia::test
