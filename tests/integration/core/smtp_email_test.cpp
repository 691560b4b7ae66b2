// The e-mail service against a real SMTP server on 127.0.0.1 (aiosmtpd): STARTTLS,
// implicit TLS, logins, refusals, and the message as the server received it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/core/smtp_peer.h"
#include "services/mail/email_service.h"
#include "support/outcome_text.h"

using namespace nubelia;
using namespace nubelia::test;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = kSmtpUser;
constexpr const char* kPassword = kSmtpPassword;

class SmtpEmailTest : public SmtpPeerTest {
 protected:
  void SetUp() override {
    SmtpPeerTest::SetUp();
    // An ASSERT in the base SetUp returns from that function alone; without this check the code
    // below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // 28 + 3000 + 17 = 3045 bytes, with high bytes, control characters and a zero byte that an
    // attachment treated as text would lose. The last piece needs its explicit length because it
    // begins with the zero byte, where a C string would end.
    pdf_bytes_ = std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj<<>>endobj\n", 28) + std::string(3000, '\x07') +
                 std::string("\0\r\n\xFF trailer\n%%EOF\n", 17);
    pdf_ = dir_.path() / "F2026-0042.pdf";
    write_file(pdf_, pdf_bytes_);
  }

  // `use_tls` true means STARTTLS and false means TLS from the first byte. SmtpConfig takes the
  // sender's address before the name, the reverse of the parameters here. With a blank
  // `from_email` the login name is the sender.
  EmailService service(int port, bool use_tls, std::string password = kPassword, std::string from_name = "",
                       std::string from_email = "") {
    SmtpTransportOptions options;
    options.ca_bundle = pki_->ca_cert_path().string();
    return EmailService(SmtpConfig("127.0.0.1", port, kUser, password, use_tls, from_email, from_name), options);
  }

  std::string pdf_bytes_;
  fs::path pdf_;
};

TEST_F(SmtpEmailTest, StarttlsMessageArrivesWithHeadersBodyAndPdf) {
  auto peer = start("starttls");
  // The comma would split an unquoted address list and the accents and dash need encoding, so this
  // name exercises both.
  auto svc = service(peer->port(), true, kPassword, "Pérez, Ana – Facturación");
  auto [ok, message] = said(svc.send_invoice("cliente@example.org", "María José", "F2026-0042", pdf_.string()));
  ASSERT_TRUE(ok) << message;
  EXPECT_EQ(message, "Email sent to cliente@example.org");

  auto msgs = peer->messages();
  ASSERT_EQ(msgs.size(), 1u);
  const json& m = msgs[0];
  EXPECT_EQ(m["mail_from"], kUser);
  EXPECT_EQ(m["rcpt_tos"], json::array({"cliente@example.org"}));
  EXPECT_TRUE(m["authenticated"].get<bool>());
  ASSERT_NE(header(m, "From"), nullptr);
  EXPECT_EQ((*header(m, "From"))["decoded"], "Pérez, Ana – Facturación <facturas@example.com>");
  EXPECT_NE((*header(m, "From"))["raw"].get<std::string>().find("=?UTF-8?B?"), std::string::npos);
  EXPECT_EQ((*header(m, "To"))["raw"], "cliente@example.org");
  EXPECT_EQ((*header(m, "Subject"))["decoded"], "Factura F2026-0042");
  EXPECT_EQ(header(m, "Date"), nullptr);
  EXPECT_EQ(header(m, "Cc"), nullptr);
  // From, To and Subject in this order.
  std::vector<std::string> names;
  for (const auto& h : m["headers"]) names.push_back(h["name"]);
  // A missing name yields `names.size()` and would sort last, so the order checks rely on the
  // header lookups above having found all three.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("From"), pos("To"));
  EXPECT_LT(pos("To"), pos("Subject"));

  ASSERT_EQ(m["parts"].size(), 2u);
  const json& text = m["parts"][0];
  EXPECT_EQ(text["content_type"], "text/plain");
  EXPECT_EQ(text["charset"], "utf-8");
  EXPECT_EQ(text["transfer_encoding"], "base64");
  // The server reports each part's decoded content as hex, since JSON text cannot carry arbitrary
  // bytes. This compares the content after base64 is undone, to the byte.
  EXPECT_EQ(text["hex"], hex_of("Estimado/a María José,\n\nAdjuntamos la factura F2026-0042.\n\nSaludos cordiales."));
  const json& pdf = m["parts"][1];
  EXPECT_EQ(pdf["content_type"], "application/pdf");
  EXPECT_EQ(pdf["transfer_encoding"], "base64");
  EXPECT_EQ(pdf["disposition"], "attachment; filename=\"F2026-0042.pdf\"");
  EXPECT_EQ(pdf["hex"], hex_of(pdf_bytes_));
}

TEST_F(SmtpEmailTest, ImplicitTlsWithSubjectBodyExtrasAndNonAsciiNames) {
  auto peer = start("implicit");
  fs::path xml = dir_.path() / "registro ñ.xml";
  write_file(xml, "<RegistroAlta>€</RegistroAlta>");
  fs::path pdf2 = dir_.path() / "Presupuesto Años.PDF";
  write_file(pdf2, pdf_bytes_);
  auto svc = service(peer->port(), false);
  // An empty body passed explicitly is kept as an empty text part and not replaced by the default
  // text. Of the three extra paths, the empty one and the one naming no file are dropped without
  // failing the send, so 3 parts arrive: text, PDF and XML.
  auto [ok, message] = said(
      svc.send_invoice("c@example.org", "", "P-7", pdf2.string(), std::string("Presupuesto ñandú P-7"), std::string(""),
                       "en", std::vector<std::string>{"", (dir_.path() / "missing.xml").string(), xml.string()}));
  ASSERT_TRUE(ok) << message;
  auto msgs = peer->messages();
  ASSERT_EQ(msgs.size(), 1u);
  const json& m = msgs[0];
  // Without a sender name the header is the bare address.
  EXPECT_EQ((*header(m, "From"))["raw"], kUser);
  EXPECT_EQ((*header(m, "Subject"))["decoded"], "Presupuesto ñandú P-7");
  ASSERT_EQ(m["parts"].size(), 3u);
  EXPECT_EQ(m["parts"][0]["hex"], "");
  EXPECT_EQ(m["parts"][1]["filename"], "Presupuesto Años.PDF");
  EXPECT_EQ(m["parts"][1]["hex"], hex_of(pdf_bytes_));
  EXPECT_EQ(m["parts"][2]["content_type"], "application/xml");
  EXPECT_EQ(m["parts"][2]["filename"], "registro ñ.xml");
  EXPECT_EQ(m["parts"][2]["hex"], hex_of("<RegistroAlta>€</RegistroAlta>"));
}

TEST_F(SmtpEmailTest, DefaultTextsFollowTheLanguage) {
  auto peer = start("starttls");
  auto svc = service(peer->port(), true, kPassword, "", "ventas@example.com");
  struct Case {
    std::string lang, subject, body;
  };
  // Language codes are matched exactly: "fr" has no texts of its own and "ES" in capitals is not
  // recognised, so both fall back to English.
  std::vector<Case> cases = {
      {"ca", "Factura N-1", "Benvolgut/da Joan,\n\nUs adjuntem la factura N-1.\n\nSalutacions cordials."},
      {"fr", "Invoice N-1", "Dear Joan,\n\nPlease find attached invoice N-1.\n\nBest regards."},
      {"ES", "Invoice N-1", "Dear Joan,\n\nPlease find attached invoice N-1.\n\nBest regards."},
  };
  for (const auto& c : cases) {
    auto [ok, message] =
        said(svc.send_invoice("c@example.org", "Joan", "N-1", pdf_.string(), std::nullopt, std::nullopt, c.lang));
    ASSERT_TRUE(ok) << c.lang << ": " << message;
  }
  // An empty subject is a choice of the caller and is sent as such, whereas the `nullopt` of the
  // calls above asks for the default. It goes last so that it is `msgs.back()`.
  auto [ok, message] = said(svc.send_invoice("c@example.org", "Joan", "N-1", pdf_.string(), std::string("")));
  ASSERT_TRUE(ok) << message;
  auto msgs = peer->messages();
  ASSERT_EQ(msgs.size(), cases.size() + 1);
  ASSERT_NE(header(msgs.back(), "Subject"), nullptr);
  EXPECT_EQ((*header(msgs.back(), "Subject"))["raw"], "");
  // Sends run one after another and messages() reads the files in numbered order, so message i
  // belongs to case i.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].lang);
    // With `from_email` set, both the envelope sender and the From header use it, although the
    // login is still `kUser`.
    EXPECT_EQ(msgs[i]["mail_from"], "ventas@example.com");
    EXPECT_EQ((*header(msgs[i], "From"))["raw"], "ventas@example.com");
    EXPECT_EQ((*header(msgs[i], "Subject"))["decoded"], cases[i].subject);
    EXPECT_EQ(msgs[i]["parts"][0]["hex"], hex_of(cases[i].body));
  }
}

TEST_F(SmtpEmailTest, FailuresAreToldApart) {
  auto starttls = start("starttls");
  auto plain = start("plain");
  auto refusing = start("starttls", {"--refuse", "nadie@example.org"});

  // The server's own 535 reply is passed on after the prefix, but the password that was tried must
  // not appear in the text.
  auto bad_login =
      service(starttls->port(), true, "wrong-password").send_invoice("c@example.org", "", "1", pdf_.string());
  EXPECT_FALSE(bad_login.ok());
  EXPECT_EQ(bad_login.code(), EmailRefusal::auth_failed);
  EXPECT_EQ(bad_login.message().rfind("Authentication failed: 535", 0), 0u) << bad_login.message();
  EXPECT_EQ(bad_login.message().find("wrong-password"), std::string::npos);

  auto refused = service(refusing->port(), true).send_invoice("nadie@example.org", "", "1", pdf_.string());
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), EmailRefusal::recipient_refused);
  EXPECT_EQ(refused.message(), "Recipient refused: nadie@example.org: 550 5.1.1 Mailbox unavailable");

  // A server that does not offer STARTTLS ends the attempt; the service does not carry on
  // unencrypted.
  auto no_starttls = service(plain->port(), true).send_invoice("c@example.org", "", "1", pdf_.string());
  EXPECT_FALSE(no_starttls.ok());
  EXPECT_EQ(no_starttls.code(), EmailRefusal::smtp_error);
  EXPECT_EQ(no_starttls.message().rfind("SMTP error: ", 0), 0u) << no_starttls.message();

  // The client opens with a TLS handshake while the server begins in plain SMTP. This fails below
  // the SMTP dialogue, hence `failed` and not `smtp_error`.
  auto tls_on_starttls_port = service(starttls->port(), false).send_invoice("c@example.org", "", "1", pdf_.string());
  EXPECT_FALSE(tls_on_starttls_port.ok());
  EXPECT_EQ(tls_on_starttls_port.code(), EmailRefusal::failed);
  EXPECT_EQ(tls_on_starttls_port.message().rfind("Error sending email: ", 0), 0u) << tls_on_starttls_port.message();

  // A server whose certificate is not from a trusted authority.
  SmtpTransportOptions system_roots;
  // The path names a file the test does not create, so the authority that signed the peer's
  // certificate is not available. Port and login are right, which leaves the certificate check as
  // what fails.
  system_roots.ca_bundle = (dir_.path() / "pki" / "no-such-ca.pem").string();
  EmailService untrusted(SmtpConfig("127.0.0.1", starttls->port(), kUser, kPassword, true), system_roots);
  auto unverified = untrusted.send_invoice("c@example.org", "", "1", pdf_.string());
  EXPECT_FALSE(unverified.ok());
  EXPECT_EQ(unverified.code(), EmailRefusal::failed);
  EXPECT_EQ(unverified.message().rfind("Error sending email: ", 0), 0u) << unverified.message();

  int closed_port = free_port();
  auto refused_conn = service(closed_port, true).send_invoice("c@example.org", "", "1", pdf_.string());
  EXPECT_EQ(refused_conn.message().rfind("Error sending email: ", 0), 0u) << refused_conn.message();

  // Three of the attempts above reached this server, two of them with the right password, and
  // still no message may have been delivered.
  EXPECT_TRUE(starttls->messages().empty());
  EXPECT_TRUE(refusing->messages().empty());
  EXPECT_TRUE(plain->messages().empty());
}

// test_connection shares the login and SMTP error prefixes with send_invoice, but a failure
// outside the SMTP dialogue reads "Error: " instead of "Error sending email: ".
TEST_F(SmtpEmailTest, ConnectionTestLogsInAndSendsNothing) {
  auto starttls = start("starttls");
  auto implicit = start("implicit");
  auto plain = start("plain");
  EXPECT_EQ(service(starttls->port(), true).test_connection(), EmailResult(std::string("Connection successful")));
  EXPECT_EQ(service(implicit->port(), false).test_connection(), EmailResult(std::string("Connection successful")));

  auto wrong = service(implicit->port(), false, "nope").test_connection();
  EXPECT_EQ(wrong.message().rfind("Authentication failed: 535", 0), 0u) << wrong.message();
  auto no_starttls = service(plain->port(), true).test_connection();
  EXPECT_EQ(no_starttls.message().rfind("SMTP error: ", 0), 0u) << no_starttls.message();
  auto tls_mismatch = service(starttls->port(), false).test_connection();
  EXPECT_EQ(tls_mismatch.message().rfind("Error: ", 0), 0u) << tls_mismatch.message();
  EXPECT_TRUE(starttls->messages().empty());
  EXPECT_TRUE(implicit->messages().empty());
}

// The busy server refuses in its greeting, and the same 554 text is reported as "Connection
// failed: " by the connection test and as "SMTP error: " by a send. The noauth server does have a
// certificate, so TLS succeeds there and the missing login is what stops the exchange.
TEST_F(SmtpEmailTest, BusyGreetingAndServersWithoutLogin) {
  auto busy = start("busy");
  auto noauth = start("noauth");
  auto test_busy = service(busy->port(), true).test_connection();
  EXPECT_EQ(test_busy.message(), "Connection failed: 554 5.3.2 Service busy, try later");
  auto send_busy = service(busy->port(), true).send_invoice("c@example.org", "", "1", pdf_.string());
  EXPECT_EQ(send_busy, EmailResult(EmailRefusal::smtp_error, "SMTP error: 554 5.3.2 Service busy, try later"));

  // A server that lets nobody log in is not used: credentials would go unchecked.
  EXPECT_EQ(service(noauth->port(), true).test_connection(),
            EmailResult(EmailRefusal::smtp_error, "SMTP error: the server offers no authentication"));
  EXPECT_EQ(service(noauth->port(), true).send_invoice("c@example.org", "", "1", pdf_.string()),
            EmailResult(EmailRefusal::smtp_error, "SMTP error: the server offers no authentication"));
  EXPECT_TRUE(noauth->messages().empty());
}

}  // namespace
