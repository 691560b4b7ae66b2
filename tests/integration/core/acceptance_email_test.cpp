// The bridge's e-mail of an invoice after AEAT accepts it, sent to a real SMTP server on
// 127.0.0.1: the message in the page language, the PDF found beside the data folder's
// invoices, and the "invoice:emailed" event of a send and of a refused one.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/api_test_support.h"
#include "api/app_api.h"
#include "config/data_folders.h"
#include "integration/core/smtp_bridge.h"
#include "integration/core/tls_peer.h"
#include "services/aeat/background_service.h"
#include "services/invoicing/issuing_fixture.h"
#include "support/app_data_support.h"
#include "support/queue_observer_of.h"
#include "support/stored_invoice_form.h"
#include "utils/json.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// Issues invoices through the bridge and reads back what it told the page. The tests call
// on_invoice_accepted directly, except the resend test, where the queue's observer calls it.
class AcceptanceEmailSend : public SmtpBridgeTest {
 protected:
  // Returns 0 if issuing fails. The EXPECT records that failure but does not stop the calling
  // test.
  std::int64_t issue() {
    Invoice invoice = issuing_invoice("B12345674", "000001", "F1-2025");
    // The spaces are deliberate: the event and the SMTP recipient are both expected without them.
    invoice.recipient->email = " cliente@example.org ";
    auto r = api_->invoices()->create_invoice(invoice, api_->system_identity());
    EXPECT_TRUE(r.ok()) << r.message();
    return r ? r->invoice_id : 0;
  }
  std::vector<Json> emailed() const {
    const std::string head = "window.pyEvents && window.pyEvents.emit(\"invoice:emailed\", ";
    std::vector<Json> out;
    for (const auto& s : page_->scripts()) {
      // The script is the head, the JSON and a closing ");". Subtracting 2 drops those two
      // characters: with "{}" as payload the script is head + 4 long, and substr takes 2.
      if (s.rfind(head, 0) == 0) out.push_back(Json::parse(s.substr(head.size(), s.size() - head.size() - 2)));
    }
    return out;
  }
  static Json sent(const std::string& to = "cliente@example.org") {
    return Json{{"ok", true}, {"invoice_number", "F1-2025-000001"}, {"to_email", to}, {"error", ""}};
  }
};

TEST_F(AcceptanceEmailSend, MessageFollowsThePageLanguage) {
  const auto id = issue();
  auto peer = start("starttls");
  smtp(peer->port());
  struct Case {
    std::string lang, subject, body;
  };
  const std::vector<Case> cases = {
      {"es", "Factura F1-2025-000001",
       "Estimado/a Cliente Uno,\n\nAdjuntamos la factura F1-2025-000001.\n\nSaludos cordiales."},
      {"ca", "Factura F1-2025-000001",
       "Benvolgut/da Cliente Uno,\n\nUs adjuntem la factura F1-2025-000001.\n\nSalutacions cordials."},
      {"en", "Invoice F1-2025-000001",
       "Dear Cliente Uno,\n\nPlease find attached invoice F1-2025-000001.\n\nBest regards."},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(api_->call("set_language", Json::array({c.lang})).result["ok"], true);
    // English goes through "AceptadoConErrores", so an acceptance with errors is shown to send the
    // mail too.
    api_->on_invoice_accepted(id, "F1-2025000001", c.lang == "en" ? "AceptadoConErrores" : "Correcto");
  }
  // Three calls for the same invoice give three sends. The bridge does not filter repeats, so
  // mailing once depends on its caller reporting the acceptance once.
  EXPECT_EQ(emailed(), std::vector<Json>(cases.size(), sent()));
  const auto messages = peer->messages();
  ASSERT_EQ(messages.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].lang);
    const auto& m = messages[i];
    EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"cliente@example.org"}));
    ASSERT_NE(header(m, "Subject"), nullptr);
    EXPECT_EQ((*header(m, "Subject"))["decoded"], cases[i].subject);
    ASSERT_EQ(m["parts"].size(), 2u);
    // Comparing hex pins the exact bytes of the body, including its line breaks.
    EXPECT_EQ(m["parts"][0]["hex"], hex_of(cases[i].body));
    EXPECT_EQ(m["parts"][1]["filename"], "Factura_F1-2025-000001.pdf");
  }
}

TEST_F(AcceptanceEmailSend, PdfMissingFromItsPathIsTakenFromTheDataFolder) {
  const auto id = issue();
  // Only the file goes; the stored pdf_path still names it, which forces the search in the data
  // folder.
  fs::remove(stored_form(api_->storage()->invoices().get_invoice_by_id(id))->value("pdf_path", ""));
  const std::string bytes = "%PDF-1.4 kept beside the data\n%%EOF\n";
  write_file(fs::path(api_->folders().data()) / "F1-2025-000001.pdf", bytes);
  auto peer = start("starttls");
  smtp(peer->port());
  api_->on_invoice_accepted(id, "F1-2025000001", "Correcto");
  EXPECT_EQ(emailed(), std::vector<Json>{sent()});
  const auto messages = peer->messages();
  ASSERT_EQ(messages.size(), 1u);
  // The attachment takes the name of the file that was found, here without the "Factura_" prefix
  // of the generated PDF.
  EXPECT_EQ(messages[0]["parts"][1]["filename"], "F1-2025-000001.pdf");
  EXPECT_EQ(messages[0]["parts"][1]["hex"], hex_of(bytes));
}

// The first answer went missing; on the resend AEAT says it holds the record as accepted:
// the invoice is accepted, announced once and mailed once.
TEST_F(AcceptanceEmailSend, RecordAeatAlreadyHeldAfterALostReplyIsAcceptedAndMailedOnce) {
  api_->secure_config()->set("verifactu_mode", "preproduction");
  const auto id = issue();
  CertSpec client;
  client.subject = {{"CN", "Titular Pruebas"}};
  client.serial_hex = "31";
  const std::string p12 = pki_->make_p12(pki_->issue("aeat-client", client), "client.p12", "Aeat-Pw").string();
  TlsPeer aeat(server_cert_, pki_->ca_cert_path());
  std::string held = read_file(fixture("aeat_replies/duplicate_correct.xml"));
  // The line names the issued invoice whole: its issuer, number and date.
  held.replace(held.find("F1-0007"), 7, "F1-2025-000001");
  // The +1 steps over the ">" so that just the nine characters of the issuer's number are
  // replaced. The closing tag in the search text picks out this element.
  held.replace(held.find(">B00000000</tik:IDEmisorFactura>") + 1, 9, "B12345674");
  held.replace(held.find("17-12-2026"), 10, "07-03-2025");
  aeat.reply(200, held);
  aeat.delay(std::chrono::milliseconds(2500));  // past the client's wait of 1 s

  // Replaces the outside world: always online, one issuer, a fixed mode, and the loopback peer as
  // endpoint with the test authority as its trust.
  BackgroundEnvironment env;
  env.is_online = [] { return true; };
  env.read_mode = [] { return std::string("preproduction"); };
  env.issuer_count = [] { return std::int64_t{1}; };
  env.aeat.endpoint = aeat.url();
  env.aeat.ca_bundle = pki_->ca_cert_path().string();
  env.aeat.log_file = (dir_.path() / "aeat_communication.log").string();
  env.aeat.read_timeout = std::chrono::seconds(1);
  // The observer passes each acceptance on to the bridge, so event and mail come about through the
  // queue's own decision that the invoice was accepted.
  BackgroundService queue(
      QueueStores::of(api_->storage()), p12, "Aeat-Pw", false, BackgroundService::kDefaultRetryInterval,
      queue_observer_of({}, [&](std::int64_t invoice, const std::string& label,
                                const std::string& status) { api_->on_invoice_accepted(invoice, label, status); }),
      env);
  auto peer = start("starttls");
  smtp(peer->port());

  // The first pass reaches the peer but gives up after 1 s, before the reply at 2.5 s. The invoice
  // has to stay pending, or the second pass would not send it again.
  queue.process_pending_invoices();
  EXPECT_EQ(stored_form(api_->storage()->invoices().get_invoice_by_id(id))->value("aeat_status", ""), "pending");
  aeat.delay(std::chrono::milliseconds(0));
  queue.process_pending_invoices();

  // Two requests show that the second pass was a real resend of a record the peer had already
  // received.
  EXPECT_EQ(aeat.requests(), 2);
  const auto stored = stored_form(api_->storage()->invoices().get_invoice_by_id(id));
  EXPECT_EQ(stored->value("aeat_status", ""), "Correcto");
  const std::string head = "window.pyEvents && window.pyEvents.emit(\"invoice:accepted\", ";
  int accepted_events = 0;
  for (const auto& script : page_->scripts()) accepted_events += script.rfind(head, 0) == 0 ? 1 : 0;
  EXPECT_EQ(accepted_events, 1);
  EXPECT_EQ(emailed(), std::vector<Json>{sent()});
  EXPECT_EQ(peer->messages().size(), 1u);
}

TEST_F(AcceptanceEmailSend, ARefusedSendReachesThePage) {
  const auto id = issue();
  auto peer = start("starttls");
  smtp(peer->port(), "wrong-password");
  api_->on_invoice_accepted(id, "F1-2025000001", "Correcto");
  const auto events = emailed();
  // Stops here if there is no event, because the lines below index the first one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ok"], false);
  EXPECT_EQ(events[0]["to_email"], "cliente@example.org");
  // Only the beginning is compared; the text the server adds after its 535 code may vary.
  EXPECT_EQ(events[0]["error"].get<std::string>().rfind("Authentication failed: 535", 0), 0u) << events[0].dump();
  EXPECT_TRUE(peer->messages().empty());
}

}  // namespace
}  // namespace nubelia::test
