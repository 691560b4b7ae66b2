/*
 * Checks the client TLS contexts from make_ssl_context and get_ssl_context, mainly through real
 * handshakes on the loopback interface. The helpers run the openssl command to create CAs and a
 * server certificate in a temporary directory, TlsServer presents that certificate from a
 * background thread, and handshake() connects with the context under test and reports acceptance
 * or refusal. Order matters: a CA must exist before make_server_cert signs with it, and the server
 * certificate before TlsServer loads it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/test_support.h"
#include "utils/resource_utils.h"
#include "utils/ssl_utils.h"

namespace nubelia {
namespace {
namespace fs = std::filesystem;
using nubelia::test::TempDir;

// Returns void because ASSERT_* leaves a function with a plain return. That return ends this
// helper only, not the calling test.
void run_openssl(const std::vector<std::string>& args) {
  ASSERT_TRUE(nubelia::test::which("openssl")) << "the openssl command is needed (Debian package openssl)";
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = nubelia::test::run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A throw-away CA and a server certificate for localhost / 127.0.0.1 signed by it.
void make_ca(const fs::path& dir, const std::string& name) {
  // -nodes leaves the key unencrypted, so no passphrase prompt can stall the run.
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string(), "-days", "2", "-subj",
               "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"});
}

// `ca` is a name already passed to make_ca for the same directory, since its .pem and .key do the
// signing.
void make_server_cert(const fs::path& dir, const std::string& ca) {
  // An IP address is matched against IP entries, not DNS ones, so both forms are listed.
  nubelia::test::write_file(dir / "ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               (dir / "server.key").string(), "-out", (dir / "server.csr").string(), "-subj", "/CN=localhost"});
  run_openssl({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", (dir / (ca + ".pem")).string(), "-CAkey",
               (dir / (ca + ".key")).string(), "-CAcreateserial", "-out", (dir / "server.pem").string(), "-days", "2",
               "-extfile", (dir / "ext.cnf").string()});
}

// TLS server on 127.0.0.1 that completes handshakes until stopped.
class TlsServer {
 public:
  TlsServer(const fs::path& cert, const fs::path& key) {
    signal(SIGPIPE, SIG_IGN);  // a client that refuses the certificate hangs up mid-handshake
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero here, so the kernel picks a free port, which getsockname reads back.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses ctx_ and fd_. The socket already listens, so a client
    // arriving before the first accept waits in the backlog.
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    // The flag must precede join, or serve() would never end; the socket and context are released
    // only once the thread has stopped using them.
    stop_ = true;
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout makes an idle loop look at stop_ again, so the destructor is not held up
      // waiting for a client.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        SSL_write(ssl, "ok", 2);
        SSL_shutdown(ssl);
      }
      // SSL_set_fd does not hand over ownership of the descriptor, so it is closed separately.
      SSL_free(ssl);
      close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Connects with the context and expects `host`; true when the handshake verified.
bool handshake(SSL_CTX* ctx, int port, const std::string& host) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = expect_host(ssl, host) && SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
    SSL_free(ssl);
  }
  // A refused handshake leaves entries in this thread's OpenSSL error queue, which could confuse a
  // later call.
  ERR_clear_error();
  close(fd);
  return ok;
}

TEST(TlsContext, VerifiesChainAndHostName) {
  TempDir dir;
  make_ca(dir.path(), "trusted");
  make_ca(dir.path(), "stranger");
  make_server_cert(dir.path(), "trusted");
  TlsServer server(dir / "server.pem", dir / "server.key");

  auto trusted = make_ssl_context((dir / "trusted.pem").string());
  auto stranger = make_ssl_context((dir / "stranger.pem").string());
  // Each failing case breaks one condition: "aeat.example" has a trusted chain but no matching
  // name, while the stranger context has a matching name but lacks the issuer.
  struct Case {
    const char* what;
    SSL_CTX* ctx;
    std::string host;
    bool ok;
  } cases[] = {
      {"trusted root, matching name", trusted.get(), "localhost", true},
      {"trusted root, matching address", trusted.get(), "127.0.0.1", true},
      {"trusted root, other host name", trusted.get(), "aeat.example", false},
      {"root not in the bundle", stranger.get(), "localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(handshake(c.ctx, server.port(), c.host), c.ok) << c.what;
}

TEST(TlsContext, UnusableBundleIsAnError) {
  TempDir dir;
  nubelia::test::write_file(dir / "empty.pem", "not a certificate\n");
  EXPECT_THROW(make_ssl_context((dir / "missing.pem").string()), std::runtime_error);
  EXPECT_THROW(make_ssl_context((dir / "empty.pem").string()), std::runtime_error);
}

TEST(TlsContext, DefaultContextVerifiesPeers) {
  auto bundle = ca_bundle_path();
  ASSERT_TRUE(bundle) << "no CA bundle: neither the shipped one nor /etc/ssl/certs/ca-certificates.crt";
  EXPECT_TRUE(fs::is_regular_file(*bundle));
  // The bundle shipped beside the executable wins over the system's.
  if (resource_exists(kShippedCaBundle)) {
    EXPECT_EQ(*bundle, resource_path(kShippedCaBundle));
  }
  auto ctx = get_ssl_context();
  ASSERT_TRUE(ctx);
  // The mode is a set of bits, so only the peer flag is compared.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
  EXPECT_FALSE(expect_host(nullptr, "localhost"));
}

}  // namespace
}  // namespace nubelia
