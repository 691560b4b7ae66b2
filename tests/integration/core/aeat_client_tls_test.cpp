// The AEAT client against a real loopback TLS peer that demands a client certificate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "integration/core/tls_peer.h"
#include "services/aeat/aeat_service.h"
#include "support/outcome_text.h"
#include "support/test_certificates.h"
#include "support/test_support.h"
#include "utils/json.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPath = kAeatSoapPath;
constexpr const char* kPassword = "Sup3r-Secret-Pw";
// The "í" takes two bytes in UTF-8, so the byte comparisons of the body would reveal a re-encoding
// or a length counted in characters.
constexpr const char* kRequest =
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
    "<Registro>Factura F1-0007 de García</Registro></soapenv:Body></soapenv:Envelope>";

// One TLS connection (client certificate required), kept byte for byte: shows exactly what
// the client put on the wire, which a parsing server would normalise away.
class RawTlsCapture {
 public:
  // The socket is bound and listening before the thread starts, so url() is valid and a client can
  // connect as soon as the constructor returns.
  RawTlsCapture(const IssuedCert& server_cert, const fs::path& client_ca, std::string reply)
      : reply_(std::move(reply)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, server_cert.cert_path.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, server_cert.key_path.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_, client_ca.c_str(), nullptr);
    // SSL_VERIFY_PEER alone only asks for a client certificate; the second flag makes the
    // handshake fail when none is sent.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    // The port was left at 0, so the system picked a free one; getsockname reads it back for
    // url().
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joins first because serve() uses both the socket and the context. If no client ever connected,
  // this waits until the 20 s poll runs out.
  ~RawTlsCapture() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + kPath; }
  // The request, once the exchange is over.
  std::string request() {
    // serve() fills request_ without a lock, so it may be read only after the join. A second call
    // finds the thread already joined and returns the same text.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    // Bounds the wait, so a client that never connects leaves an empty request instead of a
    // hanging test.
    if (::poll(&p, 1, 20000) <= 0) return;
    int conn = ::accept(fd_, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn);
    // A failed handshake skips the exchange but still falls through to the cleanup below.
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      // npos means the end of the headers has not been seen yet; after that it holds the total
      // size of the request.
      size_t need = std::string::npos;
      while (need == std::string::npos || request_.size() < need) {
        int n = SSL_read(ssl, buf, sizeof buf);
        // A closed or failed connection ends the loop, and whatever arrived stays in request_.
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
        auto end = request_.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          auto cl = request_.find("Content-Length: ");
          // 16 is the length of "Content-Length: ", and stoul stops at the line end. With the
          // blank line found at 200 and a length of 12, need becomes 200 + 4 + 12 = 216. No such
          // header counts as an empty body.
          size_t body = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
          need = end + 4 + body;
        }
      }
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                        std::to_string(reply_.size()) + "\r\nConnection: close\r\n\r\n" + reply_;
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      // Sends the TLS close notice, so the client sees an orderly end and not a cut connection.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(conn);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::string request_;
  std::thread thread_;
};

// Sets up two unrelated authorities. "trusted" signs the usual server and client certificates and
// is the authority both sides check against; "other" signs those that must be refused. The order
// of the members matters: dir is built first because both authorities are created inside it, and
// it is destroyed after them.
struct AeatTls : ::testing::Test {
  TempDir dir;
  TestPki trusted{dir.path() / "trusted"};
  TestPki other{dir.path() / "other", {{"CN", "Somebody Else CA"}}};
  fs::path client_p12;
  fs::path log_file;

  static void SetUpTestSuite() {}
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running without its client certificate.
    if (!which("openssl")) GTEST_FAIL() << "the openssl command is needed to make PKCS#12 files";
    log_file = dir / "data" / "aeat_communication.log";
    client_p12 = trusted.make_p12(client_cert(trusted, "client"), "client.p12", kPassword);
  }

  IssuedCert client_cert(const TestPki& pki, const std::string& stem, const std::string& key_type = "rsa") {
    CertSpec spec;
    spec.subject = {{"serialNumber", "IDCES-22222222J"}, {"CN", "PUIG ANA - 22222222J"}};
    spec.key_type = key_type;
    return pki.issue(stem, spec);
  }
  IssuedCert server_cert(const TestPki& pki, const std::string& stem) {
    CertSpec spec;
    spec.subject = {{"CN", "127.0.0.1"}};
    spec.server = true;
    return pki.issue(stem, spec);
  }
  // Builds a service aimed at the loopback peer that trusts only the test authority. Each call
  // gives a new service, but all of them write to the same log_file.
  AeatService client(const TlsPeer& peer, std::chrono::seconds read_timeout = std::chrono::seconds(30)) {
    AeatConnectionOptions opts;
    opts.endpoint = peer.url();
    opts.ca_bundle = trusted.ca_cert_path().string();
    opts.log_file = log_file.string();
    opts.read_timeout = read_timeout;
    opts.test_timeout = std::chrono::seconds(10);
    return AeatService(false, false, opts);
  }
  // A missing log reads as empty text. A check that something is absent from the log therefore
  // also passes when no log was written.
  std::string log_text() { return fs::exists(log_file) ? read_file(log_file) : std::string(); }
  std::string fixture_reply(const std::string& name) { return read_file(fixture("aeat_replies/" + name)); }
};

}  // namespace

// Guards the fixtures that other tests feed to the client: results from a reply that broke the
// schema would say little about real ones.
TEST(AeatReplyFixtures, ValidateAgainstTheSchema) {
  auto schemas = schema_dir();
  NUBELIA_NEEDS(schemas, "the published AEAT and Facturae schemas",
                "put them in ../shared/schemas beside the checkout or name their folder in NUBELIA_SCHEMA_DIR");
  ASSERT_TRUE(which("xmllint")) << "xmllint (libxml2-utils) is needed for the schema check";
  for (const char* name :
       {"accepted.xml", "accepted_with_errors.xml", "rejected.xml", "duplicate.xml", "duplicate_correct.xml",
        "duplicate_cancelled.xml", "soap_fault.xml", "soap_fault_unavailable.xml"}) {
    // --nonet keeps xmllint from fetching anything, so the check rests on the local schemas alone.
    auto r = run_process({"xmllint", "--noout", "--nonet", "--schema", (*schemas / "aeat" / "all.xsd").string(),
                          fixture(std::string("aeat_replies/") + name).string()});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
  }
}

// Verdict and AEAT's decision are separate things here. A "Rechazado" reply under status 200 has a
// successful verdict, since the exchange worked, while "accepted.xml" under 202 has a failed one
// although its fields say "Correcto". The RESULT line in the log follows the parsed fields in both
// cases.
TEST_F(AeatTls, RepliesMapOntoTheResultAndTheStoredState) {
  TlsPeer peer(server_cert(trusted, "server"), trusted.ca_cert_path());
  // What becomes of the body: "fields" has the named values to compare, "failure_form" is an
  // object holding nothing but "error", and "absent" means there was no body to parse.
  enum class Parsed { fields, failure_form, absent };
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool success;
    Json error;
    Parsed parsed;
    Json estado_registro;
    Json codigo_error;
    Json csv;
    const char* result_line;  // nullptr: no RESULT entry
  } cases[] = {
      {"accepted", 200, fixture_reply("accepted.xml"), true, nullptr, Parsed::fields, "Correcto", nullptr,
       "A-YDSW8NLFLANWPM", "RESULT: Invoice ACCEPTED by AEAT"},
      {"accepted with errors", 200, fixture_reply("accepted_with_errors.xml"), true, nullptr, Parsed::fields,
       "AceptadoConErrores", "2000", "A-7DKQ2M9XZB4PLR", "RESULT: Invoice ACCEPTED by AEAT"},
      {"rejected with code", 200, fixture_reply("rejected.xml"), true, nullptr, Parsed::fields, "Rechazado", "1189",
       nullptr, "RESULT: Invoice REJECTED by AEAT"},
      {"duplicate", 200, fixture_reply("duplicate.xml"), true, nullptr, Parsed::fields, "Rechazado", "3000", nullptr,
       "RESULT: Invoice REJECTED by AEAT"},
      // AEAT's own code and text, not the status line, tell the user why.
      {"SOAP fault", 500, fixture_reply("soap_fault.xml"), false,
       "HTTP 500: AEAT fault env:Client: Codigo[4102].El XML no cumple con el esquema. Falta información de campo "
       "obligatorio.",
       Parsed::fields, nullptr, nullptr, nullptr,
       "RESULT: HTTP ERROR - HTTP 500: AEAT fault env:Client: Codigo[4102].El XML no cumple con el esquema. Falta "
       "información de campo obligatorio."},
      {"HTTP 500 page", 500, "<html><body>Error interno</body>", false, "HTTP 500: Internal Server Error",
       Parsed::failure_form, nullptr, nullptr, nullptr, "RESULT: HTTP ERROR - HTTP 500: Internal Server Error"},
      {"garbage", 200, "%PDF-1.4 garbage", true, nullptr, Parsed::failure_form, nullptr, nullptr, nullptr, nullptr},
      {"CSV alone", 200, "<r><CSV>X-1</CSV></r>", true, nullptr, Parsed::fields, nullptr, nullptr, "X-1",
       "RESULT: Invoice ACCEPTED by AEAT"},
      {"error list", 200, "<r><Error><Codigo>1</Codigo></Error><Error><Codigo>2</Codigo></Error></r>", false,
       "AEAT Errors: [{'Codigo': '1'}, {'Codigo': '2'}]", Parsed::fields, nullptr, nullptr, nullptr,
       "RESULT: Invoice REJECTED by AEAT"},
      {"nothing stated", 200, "<r><EstadoEnvio>Correcto</EstadoEnvio></r>", true, nullptr, Parsed::fields, nullptr,
       nullptr, nullptr, nullptr},
      {"accepted under another status", 202, fixture_reply("accepted.xml"), false, "HTTP 202: Accepted", Parsed::fields,
       "Correcto", nullptr, "A-YDSW8NLFLANWPM", "RESULT: Invoice ACCEPTED by AEAT"},
      {"empty body", 200, "", true, nullptr, Parsed::absent, nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a log, so an entry found below can only come from this row's
    // submission.
    fs::remove(log_file);
    peer.reply(c.status, c.body);
    const AeatSubmission r = client(peer).submit_invoice(kRequest, client_p12.string(), kPassword);
    EXPECT_EQ(r.verdict.ok(), c.success);
    // The reply is kept even when the verdict is a failure, as for status 500, so its body stays
    // available.
    ASSERT_TRUE(r.reply);
    EXPECT_EQ(r.reply->status_code, c.status);
    EXPECT_EQ(r.reply->body, c.body);
    EXPECT_EQ(r.verdict.message(), c.error.is_null() ? "" : c.error.get<std::string>());
    std::string log = log_text();
    switch (c.parsed) {
      case Parsed::absent:
        EXPECT_FALSE(r.reply->parsed);
        EXPECT_EQ(log.find("PARSED RESPONSE:"), std::string::npos);
        break;
      case Parsed::failure_form:
        ASSERT_TRUE(r.reply->parsed);
        // A body that is not well-formed XML does not decide the verdict: the garbage under 200
        // succeeds and the HTML page under 500 fails because of its status.
        EXPECT_EQ(r.reply->parsed->size(), 1u);
        EXPECT_TRUE(r.reply->parsed->contains("error"));
        break;
      case Parsed::fields: {
        ASSERT_TRUE(r.reply->parsed);
        const Json& p = *r.reply->parsed;
        EXPECT_EQ(p["estado_registro"], c.estado_registro);
        EXPECT_EQ(p["codigo_error"], c.codigo_error);
        EXPECT_EQ(p["csv"], c.csv);
        EXPECT_EQ(p["estado"], nullptr);  // AEAT states the submission in EstadoEnvio
        break;
      }
    }
    // Rows without a result line must log no RESULT at all: a reply that states neither a record
    // state nor a CSV is reported neither as accepted nor as rejected.
    if (c.result_line)
      EXPECT_NE(log.find(c.result_line), std::string::npos) << log;
    else
      EXPECT_EQ(log.find("RESULT:"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(std::string("AEAT SUBMISSION END - Success: ") + (c.success ? "True" : "False") + "\n"));
  }
  // Checked once, for the last row, since each row sends the same request.
  EXPECT_EQ(peer.last_body(), kRequest);
  EXPECT_EQ(peer.content_type(), "text/xml; charset=utf-8");
}

// Uses the raw capture because the exact form of the header lines is the point.
TEST_F(AeatTls, RequestCarriesAnEmptySoapAction) {
  RawTlsCapture peer(server_cert(trusted, "raw"), trusted.ca_cert_path(), fixture_reply("accepted.xml"));
  AeatConnectionOptions opts;
  opts.endpoint = peer.url();
  opts.ca_bundle = trusted.ca_cert_path().string();
  opts.log_file = log_file.string();
  const AeatSubmission r = AeatService(false, false, opts).submit_invoice(kRequest, client_p12.string(), kPassword);
  EXPECT_TRUE(r.verdict.ok()) << r.verdict.message();
  // Waits for the server thread, so it comes after the submission that lets that thread finish.
  std::string req = peer.request();
  EXPECT_EQ(req.rfind("POST " + std::string(kPath) + " HTTP/1.1\r\n", 0), 0u) << req;
  // The header has to be present with an empty value; the pattern allows it with or without the
  // space after the colon.
  EXPECT_TRUE(std::regex_search(req, std::regex("\r\nSOAPAction: ?\r\n"))) << req;
  EXPECT_NE(req.find("\r\nContent-Type: text/xml; charset=utf-8\r\n"), std::string::npos);
  // The body follows the blank line unchanged to the end. Chunked transfer would add size lines
  // and fail here.
  EXPECT_TRUE(req.ends_with(std::string("\r\n\r\n") + kRequest));
}

TEST_F(AeatTls, LogRecordsTheExchangeButNeverThePassword) {
  TlsPeer peer(server_cert(trusted, "server"), trusted.ca_cert_path());
  peer.reply(200, fixture_reply("accepted.xml"));
  const AeatSubmission r = client(peer).submit_invoice(kRequest, client_p12.string(), kPassword);
  ASSERT_TRUE(r.verdict.ok()) << r.verdict.message();
  ASSERT_TRUE(r.reply);
  EXPECT_EQ(r.reply->headers["Content-Type"], "text/xml; charset=utf-8");
  std::string log = log_text();
  // Each entry is searched for on its own, so their order in the log is not checked. "Estado: N/A"
  // goes with an accepted reply because that field is null even then.
  for (const std::string& entry :
       {std::string("AEAT SUBMISSION START - Environment: PREPRODUCTION"), "Endpoint: " + peer.url(),
        "Certificate: " + client_p12.string(), std::string("REQUEST XML:\n") + kRequest,
        std::string("Request Headers: {'Content-Type': 'text/xml; charset=utf-8', 'SOAPAction': ''}"),
        std::string("Sending request..."), std::string("TRANSPORT RESPONSE:"), std::string("  HTTP Status Code: 200"),
        std::string("  HTTP Reason: OK"), std::string("RESPONSE BODY:\n<?xml"), std::string("PARSED RESPONSE:"),
        std::string("  Estado: N/A"), std::string("  CSV: A-YDSW8NLFLANWPM")})
    EXPECT_NE(log.find(entry), std::string::npos) << entry;
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST_F(AeatTls, LegacyCertificateFileIsUsedToo) {
  TlsPeer peer(server_cert(trusted, "server"), trusted.ca_cert_path());
  peer.reply(200, fixture_reply("accepted.xml"));
  // The last argument asks for the legacy form of the PKCS#12 file.
  auto legacy = trusted.make_p12(client_cert(trusted, "old", "rsa"), "old.p12", kPassword, true);
  const AeatSubmission r = client(peer).submit_invoice(kRequest, legacy.string(), kPassword);
  EXPECT_TRUE(r.verdict.ok()) << r.verdict.message();
  // One request in total: the legacy file does not lead to a second submission.
  EXPECT_EQ(peer.requests(), 1);
}

TEST_F(AeatTls, HandshakeRefusesUnknownOrMissingClientCertificates) {
  TlsPeer peer(server_cert(trusted, "server"), trusted.ca_cert_path());
  peer.reply(200, fixture_reply("accepted.xml"));

  // The file is sound and its password correct, so only the peer's check of the issuing authority
  // can turn it away.
  auto stranger = other.make_p12(client_cert(other, "stranger"), "stranger.p12", kPassword);
  const AeatSubmission r = client(peer).submit_invoice(kRequest, stranger.string(), kPassword);
  EXPECT_FALSE(r.verdict.ok());
  EXPECT_EQ(r.verdict.code(), AeatRefusal::exchange_failed);
  EXPECT_FALSE(r.reply) << "no status, body, headers nor parsed reply";
  EXPECT_FALSE(r.verdict.message().empty());

  // A client without any certificate does not get through either.
  httplib::SSLClient bare("127.0.0.1", peer.port());
  // The bare client trusts the server's authority, which leaves the missing client certificate as
  // the reason for the failure.
  bare.set_ca_cert_path(trusted.ca_cert_path().c_str());
  EXPECT_FALSE(bare.Get(kPath));

  // A certificate file without its key cannot authenticate: nothing is sent.
  auto no_key = trusted.make_p12(client_cert(trusted, "nokey"), "nokey.p12", kPassword, false, P12Content::cert_only);
  const AeatSubmission r2 = client(peer).submit_invoice(kRequest, no_key.string(), kPassword);
  EXPECT_FALSE(r2.verdict.ok());
  EXPECT_FALSE(r2.reply);
  // The peer's count covers all three attempts of this test.
  EXPECT_EQ(peer.requests(), 0);
}

// The two rows separate the two checks: the first certificate has the right name but an unknown
// authority, the second a trusted authority but the wrong name.
TEST_F(AeatTls, ClientRefusesServersItCannotVerify) {
  struct Case {
    const char* name;
    IssuedCert cert;
  } cases[] = {
      {"untrusted authority", server_cert(other, "rogue")},
      {"wrong host name",
       [&] {
         CertSpec spec;
         spec.subject = {{"CN", "other.example"}};
         spec.key_type = "ec";
         auto c = trusted.issue("misnamed", spec);  // no subjectAltName for 127.0.0.1
         return c;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A peer takes its certificate when it is built, so each row needs its own.
    TlsPeer peer(c.cert, trusted.ca_cert_path());
    peer.reply(200, fixture_reply("accepted.xml"));
    fs::remove(log_file);
    const AeatSubmission r = client(peer).submit_invoice(kRequest, client_p12.string(), kPassword);
    EXPECT_FALSE(r.verdict.ok());
    EXPECT_FALSE(r.reply);
    // Verification comes before the request, so no invoice data reaches the unverified server.
    EXPECT_EQ(peer.requests(), 0);
    std::string log = log_text();
    // An exchange that breaks off is logged with its exception and trace, and ends with a
    // different last line from one that got a reply.
    EXPECT_NE(log.find("EXCEPTION: "), std::string::npos);
    EXPECT_NE(log.find("TRACEBACK:\n"), std::string::npos);
    EXPECT_TRUE(log.ends_with("AEAT SUBMISSION END - Failed with exception\n")) << log;

    // The connection test must apply the same checks, or it would report success for a server that
    // submissions refuse.
    const AeatConnectionTest t = client(peer).test_connection(client_p12.string(), kPassword);
    EXPECT_FALSE(t.ok());
  }
}

TEST_F(AeatTls, DefaultTrustDoesNotCoverATestAuthority) {
  TlsPeer peer(server_cert(trusted, "server"), trusted.ca_cert_path());
  peer.reply(200, fixture_reply("accepted.xml"));
  // Everything else matches the submissions that succeed; only ca_bundle is left unset, so the
  // refusal comes from the default trust.
  AeatConnectionOptions opts;  // the application's own bundle
  opts.endpoint = peer.url();
  opts.log_file = log_file.string();
  const AeatSubmission r = AeatService(false, false, opts).submit_invoice(kRequest, client_p12.string(), kPassword);
  EXPECT_FALSE(r.verdict.ok());
  EXPECT_EQ(peer.requests(), 0);
}

TEST_F(AeatTls, SilentServerTimesOut) {
  TlsPeer peer(server_cert(trusted, "server"), trusted.ca_cert_path());
  peer.reply(200, fixture_reply("accepted.xml"));
  // The reply is held for 3 s against a read timeout of 1 s.
  peer.delay(std::chrono::milliseconds(3000));
  const AeatSubmission r =
      client(peer, std::chrono::seconds(1)).submit_invoice(kRequest, client_p12.string(), kPassword);
  EXPECT_FALSE(r.verdict.ok());
  EXPECT_FALSE(r.reply);
  EXPECT_EQ(r.verdict.message().rfind("Read timed out", 0), 0u) << r.verdict.message();
  EXPECT_TRUE(log_text().ends_with("AEAT SUBMISSION END - Failed with exception\n"));
}

// An exchange ends early for a reply beyond the size bound, and at once when the
// application asks it to stop; neither leaves a reply to read.
TEST_F(AeatTls, OversizedOrCancelledExchangesEndWithTheirReason) {
  struct Case {
    const char* name;
    std::size_t body_bytes;
    std::chrono::milliseconds delay;
    bool cancel;
    const char* reason;
  } cases[] = {
      {"reply beyond the bound", 256 * 1024, std::chrono::milliseconds(0), false, "Reply longer than 65536 bytes"},
      {"closing while the server thinks", 100, std::chrono::milliseconds(3000), true,
       "Cancelled: the application is closing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPeer peer(server_cert(trusted, "server"), trusted.ca_cert_path());
    // The second row's body is well under the bound, so only the cancellation can end that
    // exchange.
    peer.reply(200, "<r>" + std::string(c.body_bytes, 'x') + "</r>");
    peer.delay(c.delay);
    AeatConnectionOptions opts;
    opts.endpoint = peer.url();
    opts.ca_bundle = trusted.ca_cert_path().string();
    opts.log_file = log_file.string();
    // 64 * 1024 is the 65536 quoted in the expected message; the first row's body is four times as
    // long.
    opts.max_reply_bytes = 64 * 1024;
    std::stop_source closing;
    opts.cancel = closing.get_token();
    std::thread stopper;
    if (c.cancel) {
      // Waits until the peer has counted the request, so the stop arrives while the client is
      // waiting for the reply and not before it has connected.
      stopper = std::thread([&] {
        while (peer.requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        closing.request_stop();
      });
    }
    const AeatSubmission r = AeatService(false, false, opts).submit_invoice(kRequest, client_p12.string(), kPassword);
    // Destroying a thread that is still joinable terminates the program, and this one uses peer
    // and closing by reference, so it is joined before they go out of scope.
    if (stopper.joinable()) stopper.join();
    EXPECT_FALSE(r.verdict.ok());
    EXPECT_FALSE(r.reply);
    EXPECT_EQ(r.verdict.message().rfind(c.reason, 0), 0u) << r.verdict.message();
  }
}

TEST_F(AeatTls, WrongPasswordFailsBeforeSending) {
  TlsPeer peer(server_cert(trusted, "server"), trusted.ca_cert_path());
  const AeatSubmission r = client(peer).submit_invoice(kRequest, client_p12.string(), "not-it");
  EXPECT_FALSE(r.verdict.ok());
  EXPECT_EQ(r.verdict.message(), "Incorrect certificate password");
  // The password is needed to open the certificate file, which happens before any request goes
  // out.
  EXPECT_EQ(peer.requests(), 0);
  // The mistyped password must stay out of the log just like the right one.
  EXPECT_EQ(log_text().find("not-it"), std::string::npos);
}

TEST_F(AeatTls, UnwritableLogStopsTheSubmission) {
  TlsPeer peer(server_cert(trusted, "server"), trusted.ca_cert_path());
  // A plain file takes the place of the folder, so the log can be neither created nor opened
  // beneath it.
  write_file(dir / "blocker", "a file where the log folder should be");
  AeatConnectionOptions opts;
  opts.endpoint = peer.url();
  opts.ca_bundle = trusted.ca_cert_path().string();
  opts.log_file = (dir / "blocker" / "aeat_communication.log").string();
  AeatService svc(false, false, opts);
  // This failure is thrown, unlike the refused exchanges above, which come back as a verdict. The
  // cast discards the result on purpose.
  EXPECT_ANY_THROW(static_cast<void>(svc.submit_invoice(kRequest, client_p12.string(), kPassword)));
  EXPECT_EQ(peer.requests(), 0);
}

// Status 405 and even 500 count as success: any such answer shows that the TLS handshake and the
// client certificate worked. Status 403 is reported as unexpected.
TEST_F(AeatTls, ConnectionTest) {
  TlsPeer peer(server_cert(trusted, "server"), trusted.ca_cert_path());
  struct Case {
    int status;
    bool success;
    const char* message;
  } cases[] = {
      {405, true, "Connection successful"},
      {500, true, "Connection successful"},
      {403, false, "Unexpected status code: 403"},
  };
  for (const auto& c : cases) {
    peer.reply(c.status, "");
    EXPECT_EQ(said(client(peer).test_connection(client_p12.string(), kPassword)),
              (std::pair<bool, std::string>{c.success, c.message}))
        << c.status;
  }
  auto legacy = trusted.make_p12(client_cert(trusted, "old"), "old.p12", kPassword, true);
  peer.reply(405, "");
  // The legacy file has to work here too, as it does for a submission.
  EXPECT_TRUE(client(peer).test_connection(legacy.string(), kPassword).ok());

  const AeatConnectionTest wrong = client(peer).test_connection(client_p12.string(), "not-it");
  EXPECT_FALSE(wrong.ok());
  std::string message = wrong.message();
  EXPECT_EQ(message.find("PKCS12: "), std::string::npos) << "no second route for a wrong password";
  EXPECT_FALSE(message.empty());
  // Holds for all the connection tests above, the successful and the failed ones.
  EXPECT_FALSE(fs::exists(log_file)) << "the connection test writes no log";
}
