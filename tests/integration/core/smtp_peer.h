#pragma once
// A real SMTP server on 127.0.0.1 for the e-mail tests (aiosmtpd, tests/fixtures/smtp):
// the server process, a fixture that starts it with a certificate of a throw-away
// authority, and readers of the messages it received.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/mail/email_service.h"
#include "support/test_certificates.h"
#include "support/test_support.h"

namespace nubelia::test {

inline constexpr const char* kSmtpUser = "facturas@example.com";
inline constexpr const char* kSmtpPassword = "S3cret-smtp-pw";

// A Python interpreter that has aiosmtpd (the system one when a user-level one lacks it).
inline std::string python_with_aiosmtpd() {
  for (std::string candidate : {std::string("/usr/bin/python3"), which("python3").value_or("")}) {
    if (candidate.empty()) continue;
    auto r = run_process({candidate, "-c", "import aiosmtpd"});
    if (r.exit_code == 0) return candidate;
  }
  return {};
}

inline bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The server process; killed and reaped when the object goes.
class SmtpPeer {
 public:
  SmtpPeer(const std::string& python, const std::string& mode, const std::filesystem::path& out, const IssuedCert* cert,
           std::vector<std::string> extra = {})
      : out_(out) {
    std::filesystem::create_directories(out_);
    // The server binds a port the system picks and names it on its first line: a port picked
    // here and handed over could be taken by a test running beside this one in between.
    std::vector<std::string> argv = {python,       fixture("smtp/loopback_smtp_server.py").string(),
                                     "--port",     "0",
                                     "--mode",     mode,
                                     "--out",      out_.string(),
                                     "--user",     kSmtpUser,
                                     "--password", kSmtpPassword};
    if (cert) {
      argv.insert(argv.end(), {"--cert", cert->cert_path.string(), "--key", cert->key_path.string()});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ready[1], STDOUT_FILENO);
      ::close(ready[0]);
      ::close(ready[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    ready_fd_ = ready[0];
    // Wait for "READY <port>" (or its end); the wait is bounded only to end a broken run.
    std::string line;
    char c = 0;
    pollfd waiting{ready_fd_, POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&waiting, 1, 30000) > 0 && ::read(ready_fd_, &c, 1) == 1) {
      line += c;
    }
    if (line.rfind("READY ", 0) == 0) port_ = std::atoi(line.c_str() + 6);
    if (port_ <= 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~SmtpPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ready_fd_ >= 0) ::close(ready_fd_);
  }
  bool running() const { return pid_ > 0 && port_open(port_); }
  int port() const { return port_; }
  std::vector<nlohmann::json> messages() const {
    std::vector<nlohmann::json> out;
    for (int n = 1;; ++n) {
      std::filesystem::path p = out_ / ("msg-" + std::to_string(n) + ".json");
      if (!std::filesystem::exists(p)) break;
      out.push_back(nlohmann::json::parse(read_file(p)));
    }
    return out;
  }

 private:
  int port_ = 0;
  std::filesystem::path out_;
  pid_t pid_ = -1;
  int ready_fd_ = -1;
};

inline std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

inline const nlohmann::json* header(const nlohmann::json& msg, const std::string& name) {
  for (const auto& h : msg["headers"])
    if (h["name"] == name) return &h;
  return nullptr;
}

// Starts loopback servers that present a certificate of the fixture's own authority
// (pki_->ca_cert_path()); the "plain" and "busy" modes run without TLS.
class SmtpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = python_with_aiosmtpd();
    ASSERT_FALSE(python_.empty()) << "python3 with aiosmtpd is needed (package python3-aiosmtpd)";
    ASSERT_TRUE(which("openssl")) << "the openssl command is needed";
    pki_ = std::make_unique<TestPki>(dir_.path() / "pki");
    CertSpec spec;
    spec.subject = {{"CN", "localhost"}};
    spec.server = true;
    spec.key_type = "rsa";
    server_cert_ = pki_->issue("smtp-server", spec);
  }

  std::unique_ptr<SmtpPeer> start(const std::string& mode, std::vector<std::string> extra = {}) {
    auto peer =
        std::make_unique<SmtpPeer>(python_, mode, dir_.path() / ("out-" + std::to_string(++servers_)),
                                   (mode == "plain" || mode == "busy") ? nullptr : &server_cert_, std::move(extra));
    EXPECT_TRUE(peer->running()) << "the loopback SMTP server did not start";
    return peer;
  }

  TempDir dir_;
  std::string python_;
  std::unique_ptr<TestPki> pki_;
  IssuedCert server_cert_;
  int servers_ = 0;
};

// The same peers as a member of a fixture built on another fixture: set up by hand, with a
// mail service that logs in to them and trusts their authority.
struct SmtpPeers : SmtpPeerTest {
  void SetUpPeers() { SetUp(); }
  void TestBody() override {}
  using SmtpPeerTest::pki_;
  using SmtpPeerTest::start;

  std::shared_ptr<EmailService> mailer(int port) const {
    SmtpTransportOptions options;
    options.ca_bundle = pki_->ca_cert_path().string();
    return std::make_shared<EmailService>(
        SmtpConfig("127.0.0.1", port, kSmtpUser, kSmtpPassword, true, "yo@example.com"), options);
  }
};

}  // namespace nubelia::test
