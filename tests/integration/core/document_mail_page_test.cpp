// Quotes and contracts mailed through their page methods to a real SMTP server on
// 127.0.0.1: the recipient each call picks, the texts the page passes on or leaves to the
// service, and the record the page gets back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/api_test_support.h"
#include "integration/core/smtp_bridge.h"
#include "services/budgets/budget_service.h"
#include "services/contracts/contract_service.h"
#include "support/sample_pdfs.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// Follows quotes and contracts from a page call to the message that arrives. Set-up points the
// budget and contract services at one local STARTTLS peer, the tests create documents through
// named page methods, and what the peer recorded is compared with the answers. The peer lives as
// long as the test, so message indexes count every send made in it. The mailer is built from the
// saved account, so the account has to be stored first.
class DocumentMailPage : public SmtpBridgeTest {
 protected:
  void SetUp() override {
    SmtpBridgeTest::SetUp();
    // A fatal assertion in the base set-up only leaves that function; without this check the lines
    // below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_NE(api_->budgets(), nullptr);
    ASSERT_NE(api_->contracts(), nullptr);
    peer_ = start("starttls");
    // The saved account as the settings page leaves it, with a mailer that trusts the
    // peer's authority.
    smtp(peer_->port());
    SmtpTransportOptions options;
    options.ca_bundle = pki_->ca_cert_path().string();
    auto mailer =
        std::make_shared<EmailService>(SmtpConfig::from_dict(api_->secure_config()->get_smtp_config()), options);
    api_->budgets()->set_email(mailer);
    api_->contracts()->set_email(mailer);
  }
  // An unknown method is reported without stopping the test and the result is still returned, so
  // callers assert on "ok" themselves.
  Json call(const std::string& method, Json args) {
    const auto out = api_->call(method, args);
    EXPECT_TRUE(out.resolved) << method << ": " << out.error;
    return out.result;
  }
  // The subject and body of the `n`th message the peer received.
  std::pair<std::string, std::string> texts_of(std::size_t n) const {
    const auto messages = peer_->messages();
    // Too few messages give an empty pair, so the caller's comparison fails instead of indexing
    // past the end.
    if (messages.size() <= n) return {};
    const auto* subject = header(messages[n], "Subject");
    // The subject comes back decoded but the body as hex, so an expected body has to go through
    // hex_of.
    return {subject ? (*subject)["decoded"].get<std::string>() : "", messages[n]["parts"][0]["hex"]};
  }

  std::unique_ptr<SmtpPeer> peer_;
};

// One quote is mailed twice: without an address it goes to the stored customer, with one the typed
// address wins. Both addresses are given with spaces around them and must arrive trimmed.
TEST_F(DocumentMailPage, AQuoteGoesToTheTypedAddressElseToItsCustomer) {
  const Json saved = call("save_budget", {{{"series", "PRES-2026"},
                                           {"customer_name", "Cliente Uno"},
                                           {"customer_email", " cliente@example.org "},
                                           {"items", {{{"description", "Reforma"}, {"unit_price", 100}}}}}});
  ASSERT_EQ(saved["ok"], true) << saved;
  const Json id = saved["budget"]["id"];
  // Printed before mailing, so the file at the returned path can be compared byte for byte with
  // the attachment.
  const Json printed = call("generate_budget_pdf", {id});
  ASSERT_EQ(printed["ok"], true) << printed;

  const Json to_customer = call("send_budget_email", {id});
  ASSERT_EQ(to_customer["ok"], true) << to_customer;
  EXPECT_EQ(to_customer["message"], "Email sent to cliente@example.org");
  EXPECT_EQ(to_customer["budget"]["status"], "sent");
  // The identifier is passed as a string here and as a number above; both forms must find the same
  // quote.
  const Json typed = call("send_budget_email", {std::to_string(id.get<std::int64_t>()), "  otra@example.org "});
  EXPECT_EQ(typed["message"], "Email sent to otra@example.org") << typed;

  const auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["rcpt_tos"], nlohmann::json::array({"cliente@example.org"}));
  EXPECT_EQ(messages[1]["rcpt_tos"], nlohmann::json::array({"otra@example.org"}));
  // Part 0 is the body and part 1 the attachment, named from the series and the quote's number
  // padded to seven digits.
  EXPECT_EQ(messages[0]["parts"][1]["filename"], "presupuesto_PRES-2026-0000001.pdf");
  EXPECT_EQ(messages[0]["parts"][1]["hex"], hex_of(read_file(printed["path"].get<std::string>())));
}

TEST_F(DocumentMailPage, AContractTakesThePagesTextsOrTheServicesOwn) {
  CertSpec user;
  user.subject = {{"CN", "USUARIA FIRMANTE"}};
  user.key_type = "rsa";
  api_->secure_config()->set_certificate_path(pki_->make_p12(pki_->issue("user", user), "user.p12", "clave").string());
  api_->secure_config()->set_certificate_password("clave");
  const auto signed_contract = [&](const std::string& title) {
    const fs::path pdf = dir_.path() / (title + ".pdf");
    make_pdf(pdf, 1);
    // The user chooses the PDF in the open dialog first.
    auto dialogs = std::make_shared<ScriptedDialogs>();
    dialogs->answer = Json::array({pdf.string()});
    api_->set_window_host(dialogs);
    api_->set_file_dialogs(dialogs);
    // Only non-fatal checks fit in this lambda: gtest's fatal ones return void, and it returns the
    // identifier.
    EXPECT_EQ(call("pick_pdf_file", Json::array())["ok"], true);
    const Json created = call("create_contract", {title, "Ana Puig", "ana@example.org", pdf.string()});
    EXPECT_EQ(created["ok"], true) << created;
    const Json id = created["contract"]["id"];
    EXPECT_EQ(call("sign_contract", {id})["ok"], true);
    return id;
  };
  const std::string default_body =
      "Estimado/a Ana Puig,\n\nAdjunto el contrato \"Obra\" firmado digitalmente para su revisión y firma.\n\n"
      "Por favor, firme el documento y devuélvalo a esta dirección de correo.\n\nSaludos cordiales.";
  const struct {
    Json texts;  // what the page passes after the identifier
    std::string subject;
    std::string body;
  } rows[] = {
      {Json::array(), "Contrato para firma: Obra", default_body},
      {{"", "Cuerpo propio"}, "Contrato para firma: Obra", "Cuerpo propio"},
      {{"Asunto propio", nullptr}, "Asunto propio", default_body},
  };
  for (std::size_t n = 0; n < std::size(rows); ++n) {
    // Each row signs and sends its own contract, so row n matches the peer's message n.
    Json args = Json::array({signed_contract("Obra")});
    // The second row, for example, sends [id, "", "Cuerpo propio"]: the empty subject falls back
    // to the service's text while the body is kept. A null or absent text falls back too.
    for (const Json& text : rows[n].texts) args.push_back(text);
    const Json sent = call("send_contract", args);
    ASSERT_EQ(sent["ok"], true) << sent;
    EXPECT_EQ(sent["message"], "Contract sent to ana@example.org");
    EXPECT_EQ(sent["contract"]["status"], "sent");
    EXPECT_EQ(sent["contract"]["can_complete"], true);
    EXPECT_EQ(texts_of(n), std::make_pair(rows[n].subject, hex_of(rows[n].body))) << rows[n].texts;
  }
}

}  // namespace
}  // namespace nubelia::test
