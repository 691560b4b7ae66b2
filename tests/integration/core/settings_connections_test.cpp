// The settings screen's connection tests against real peers: test_certificate against a
// loopback TLS server that demands a client certificate, test_smtp against the real SMTP
// server of the e-mail tests. Both go through the dispatcher of a real bridge object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "api/app_api.h"
#include "integration/core/smtp_bridge.h"
#include "integration/core/tls_peer.h"
#include "services/signing/certificate_service.h"
#include "support/app_data_support.h"
#include "support/log_capture.h"
#include "utils/json.h"
#include "utils/logging.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// Doubles as the text searched for in the captured log at the end of the test, so it has to stay
// distinctive enough not to occur in a log line by chance.
constexpr const char* kCertPassword = "Pw del certificado";

// An unresolved call is a non-fatal failure: the test goes on with whatever `result` holds, and
// the message names the method and its error.
Json call(api::AppApi& api, const std::string& method, const Json& args) {
  auto out = api.call(method, args);
  EXPECT_TRUE(out.resolved) << method << ": " << out.error;
  return out.result;
}

// Points the temporary folder at an empty one for the life of the object.
class ScopedTmpdir {
 public:
  // `dir_` is built before this body runs, so its folder is made under the old TMPDIR and not
  // inside itself.
  ScopedTmpdir() {
    if (const char* old = std::getenv("TMPDIR")) previous_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // The variable is put back before `dir_` is destroyed, so TMPDIR stops naming the folder before
  // that member goes. An empty `previous_` stands for a variable that was not set.
  ~ScopedTmpdir() {
    if (previous_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", previous_.c_str(), 1);
    }
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string previous_;
};

TEST(CertificateConnectionTest, OnlyTheRightPasswordReachesThePeerAndNoKeyIsWrittenOut) {
  // Checked before the log is silenced: a fatal failure returns at once and would skip the last
  // line, which turns stderr logging on again.
  ASSERT_TRUE(which("openssl")) << "the openssl command is needed to make PKCS#12 files";
  set_log_to_stderr(false);
  ScopedAppDataDir data;
  TempDir dir;
  TestPki trusted(dir.path() / "trusted");
  // Both authorities issue from the same `holder` spec, so the stranger's certificate differs in
  // who signed it and not in its subject.
  TestPki other(dir.path() / "other", {{"CN", "Somebody Else CA"}});
  CertSpec holder;
  holder.subject = {{"GN", "Ana"}, {"SN", "Puig"}, {"CN", "PUIG ANA - 22222222J"}};
  holder.key_type = "rsa";
  const fs::path p12 = trusted.make_p12(trusted.issue("client", holder), "client.p12", kCertPassword);
  const fs::path stranger = other.make_p12(other.issue("stranger", holder), "stranger.p12", kCertPassword);
  CertSpec server;
  server.subject = {{"CN", "127.0.0.1"}};
  server.server = true;
  TlsPeer peer(trusted.issue("server", server), trusted.ca_cert_path());

  api::AppApi api(nullptr, nubelia::api::OutsidePeers::loopback(), DataFolders::resolve());
  AeatConnectionOptions route;
  route.endpoint = peer.url();
  route.ca_bundle = trusted.ca_cert_path().string();
  // Kept in `dir` and not in the folder ScopedTmpdir makes below, which has to be empty at the
  // end.
  route.log_file = (dir / "aeat_communication.log").string();
  api.set_certificate_test_route({route, [] { return true; }});
  CertificateService reader;
  // Read back from the file so that the expected answer follows whatever validity the issued
  // certificate was given.
  const std::string valid_to = reader.load_certificate(p12.string(), kCertPassword).valid_to;

  LogCapture log("api.app_api");
  // Made after the PKCS#12 files and the reader's load, so the emptiness check covers what happens
  // from here on.
  ScopedTmpdir tmp;
  struct Row {
    const char* name;
    fs::path file;
    std::string password;
    int status;
    Json expected;  // null: a failure with some error text
    int requests;
  };
  // A reply of 405 counts as a working connection, while 404 is reported as unexpected. The two
  // rows with 0 requests end before HTTP: one cannot open the file with its password, the other
  // presents a certificate from the wrong authority. Their 200 is therefore not sent.
  const Row rows[] = {
      {"right password",
       p12,
       kCertPassword,
       405,
       {{"ok", true},
        {"cert_name", "PUIG ANA - 22222222J"},
        {"cert_first_name", "Ana"},
        {"cert_surname", "Puig"},
        {"valid_to", valid_to},
        {"message", "Connection successful"}},
       1},
      {"wrong password", p12, "otra cosa", 200, {{"ok", false}, {"reason", "invalid_password"}}, 0},
      {"unexpected status", p12, kCertPassword, 404, {{"ok", false}, {"error", "Unexpected status code: 404"}}, 1},
      {"certificate the peer does not trust", stranger, kCertPassword, 200, nullptr, 0},
  };
  for (const auto& row : rows) {
    peer.reply(row.status, "");
    // The peer keeps a running total over all rows, so each row compares the difference.
    const int before = peer.requests();
    const Json answer = call(api, "test_certificate", {row.file.string(), row.password});
    if (row.expected.is_null()) {
      // The wording of a failed handshake is left open. What counts is that some error text is
      // given and that no `reason` confuses it with a wrong password.
      EXPECT_EQ(answer["ok"], false) << row.name;
      EXPECT_FALSE(answer.contains("reason")) << row.name;
      EXPECT_FALSE(answer.value("error", "").empty()) << row.name;
    } else {
      EXPECT_EQ(answer, row.expected) << row.name;
    }
    EXPECT_EQ(peer.requests() - before, row.requests) << row.name;
  }
  EXPECT_EQ(files_below(tmp.path()), std::vector<std::string>{});
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kCertPassword), std::string::npos) << line;
  set_log_to_stderr(true);
}

class SmtpConnectionTest : public SmtpBridgeTest {
 protected:
  // Silenced before the base builds the bridge and restored after the bridge is gone. GoogleTest
  // runs TearDown even after a fatal failure in SetUp, so the setting comes back then too.
  void SetUp() override {
    set_log_to_stderr(false);
    SmtpBridgeTest::SetUp();
  }
  void TearDown() override {
    SmtpBridgeTest::TearDown();
    set_log_to_stderr(true);
  }
};

TEST_F(SmtpConnectionTest, TheStoredPasswordGoesOnlyToTheStoredAccount) {
  auto stored_server = start("starttls");
  auto other_server = start("starttls");  // accepts the same login: a leak would log in
  auto implicit_server = start("implicit");
  api::AppApi& api = *api_;
  const Json account = {{"host", "127.0.0.1"},
                        {"port", stored_server->port()},
                        {"user", kSmtpUser},
                        {"password", kSmtpPassword},
                        {"from_email", "yo@example.com"}};
  ASSERT_EQ(call(api, "save_smtp_config", Json::array({account})), (Json{{"ok", true}, {"has_password", true}}));
  // Snapshot of the account before the tests, compared again after the table: trying a card must
  // not save it, whatever password was typed.
  const Json stored = api.secure_config()->get_smtp_config();

  LogCapture log("api.app_api");
  const Json other_host = {{"host", "localhost"}, {"port", other_server->port()}, {"user", kSmtpUser}};
  struct Row {
    const char* name;
    Json card;
    Json expected;  // a text: `error` starts with it
  };
  // A blank password is filled in from the store when host and user match the stored account;
  // otherwise the answer is `incomplete`. The port is not compared: the last row uses another port
  // and gets a connection error, not `incomplete`. In the implicit TLS row `use_tls` false means
  // TLS without STARTTLS, not a plain connection, and the port given as text is accepted.
  const Row rows[] = {
      {"stored account, blank password",
       {{"host", "127.0.0.1"}, {"port", stored_server->port()}, {"user", kSmtpUser}},
       {{"ok", true}, {"message", "Connection successful"}}},
      {"wrong password typed",
       {{"host", "127.0.0.1"}, {"port", stored_server->port()}, {"user", kSmtpUser}, {"password", "nope"}},
       "Authentication failed: "},
      {"another host, blank password", other_host, {{"ok", false}, {"reason", "incomplete"}}},
      {"another user, blank password",
       {{"host", "127.0.0.1"}, {"port", stored_server->port()}, {"user", "otro@example.com"}},
       {{"ok", false}, {"reason", "incomplete"}}},
      {"another host, password typed again",
       {{"host", "localhost"}, {"port", other_server->port()}, {"user", kSmtpUser}, {"password", kSmtpPassword}},
       {{"ok", true}, {"message", "Connection successful"}}},
      {"TLS from the first byte",
       {{"host", "127.0.0.1"},
        {"port", std::to_string(implicit_server->port())},
        {"user", kSmtpUser},
        {"password", kSmtpPassword},
        {"use_tls", false}},
       {{"ok", true}, {"message", "Connection successful"}}},
      {"nobody listening", {{"host", "127.0.0.1"}, {"port", free_port()}, {"user", kSmtpUser}}, "Error: "},
  };
  for (const auto& row : rows) {
    // Json::array is explicit because braces around a single Json value may copy it instead of
    // wrapping it in a one-element argument list.
    const Json answer = call(api, "test_smtp", Json::array({row.card}));
    if (row.expected.is_string()) {
      EXPECT_EQ(answer["ok"], false) << row.name;
      // `rfind(text, 0)` can match only at position 0, so this is a starts-with test; the rest of
      // the message comes from the server or the system.
      EXPECT_EQ(answer.value("error", "").rfind(row.expected.get<std::string>(), 0), 0u) << answer;
    } else {
      EXPECT_EQ(answer, row.expected) << row.name;
    }
    // Searching the whole serialized answer catches the password in any field, also in the rows
    // whose expected value covers just the start of `error`.
    EXPECT_EQ(answer.dump().find(kSmtpPassword), std::string::npos) << row.name;
  }
  EXPECT_EQ(api.secure_config()->get_smtp_config(), stored);

  // Saved for another host with a blank password, the account no longer holds the old
  // password, so neither a test nor a later e-mail can hand it to that host.
  EXPECT_EQ(call(api, "save_smtp_config", Json::array({other_host})), (Json{{"ok", true}, {"has_password", false}}));
  // The host now matches the stored account, yet the answer is still `incomplete`, since saving
  // dropped the password.
  EXPECT_EQ(call(api, "test_smtp", Json::array({other_host})), (Json{{"ok", false}, {"reason", "incomplete"}}));
  EXPECT_TRUE(stored_server->messages().empty());
  EXPECT_TRUE(other_server->messages().empty());
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kSmtpPassword), std::string::npos) << line;
}

}  // namespace
}  // namespace nubelia::test
