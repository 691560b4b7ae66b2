#pragma once
// A loopback HTTPS peer in place of AEAT's service, for the tests of the AEAT client and of
// the certificate test: it answers GET and POST on the service's path.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_certificates.h"

namespace nubelia::test {

inline constexpr const char* kAeatSoapPath = "/wlpl/TIKE-CONT/ws/SistemaFacturacion/VerifactuSOAP";

// A TLS server on 127.0.0.1 that requires a client certificate signed by `client_ca`.
class TlsPeer {
 public:
  TlsPeer(const IssuedCert& server_cert, const std::filesystem::path& client_ca)
      : server_(server_cert.cert_path.c_str(), server_cert.key_path.c_str(), client_ca.c_str()) {
    server_.Post(kAeatSoapPath, [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        ++requests_;
        last_body_ = req.body;
        content_type_ = req.get_header_value("Content-Type");
      }
      if (delay_.count()) std::this_thread::sleep_for(delay_);
      res.status = status_;
      res.set_content(body_, "text/xml; charset=utf-8");
    });
    server_.Get(kAeatSoapPath, [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = status_;
      res.set_content("", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TlsPeer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + kAeatSoapPath; }
  int port() const { return port_; }
  void reply(int status, std::string body) {
    status_ = status;
    body_ = std::move(body);
  }
  void delay(std::chrono::milliseconds d) { delay_ = d; }
  int requests() const { return requests_; }
  std::string last_body() {
    std::lock_guard lock(mu_);
    return last_body_;
  }
  std::string content_type() {
    std::lock_guard lock(mu_);
    return content_type_;
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  int status_ = 200;
  std::string body_;
  std::chrono::milliseconds delay_{0};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string last_body_;
  std::string content_type_;
};

}  // namespace nubelia::test
