// Contracts mailed to a real SMTP server (aiosmtpd on 127.0.0.1), and their signatures as
// pdfsig reads them.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "integration/core/smtp_peer.h"
#include "services/contracts/contract_fixture.h"
#include "services/mail/email_service.h"
#include "support/outcome_text.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

class ContractMail : public ContractFixture {
 protected:
  void SetUp() override {
    ContractFixture::SetUp();
    if (HasFatalFailure()) return;
    smtp_.SetUpPeers();
  }
  std::shared_ptr<EmailService> mailer(int port) const { return smtp_.mailer(port); }

  SmtpPeers smtp_;
};

std::string pdf_part_name(const nlohmann::json& msg) { return msg["parts"][1]["disposition"].get<std::string>(); }

TEST_F(ContractMail, OutgoingContractIsMailedSignedAndSentBackComplete) {
  auto peer = smtp_.start("starttls");
  service_->set_email(mailer(peer->port()));
  auto [c, m] =
      new_contract(service_->create_contract("Obra nueva", "Ana Puig", "ana@example.org", pdf("up.pdf").string()));
  ASSERT_TRUE(c) << m;
  EXPECT_EQ(service_->send_contract(*c->id),
            (ContractResult{ContractRefusal::wrong_status, "Contract cannot be sent in current status: Borrador"}));
  ASSERT_TRUE(service_->sign_contract(*c->id).ok());
  EXPECT_EQ(service_->send_back_contract(*c->id).message(), "Contract cannot be sent back in current status: Firmado");

  EXPECT_EQ(service_->send_contract(*c->id, "", " "), ContractResult(std::string("Contract sent to ana@example.org")));
  auto sent = *service_->get_contract(*c->id);
  EXPECT_EQ(sent.status, ContractStatus::SENT);
  EXPECT_TRUE(sent.sent_at);
  EXPECT_EQ(service_->send_contract(*c->id).message(), "Contract cannot be sent in current status: Enviado");

  ASSERT_TRUE(service_->mark_completed(*c->id, signed_by_counterparty("back.pdf").string()).ok());
  EXPECT_EQ(service_->send_back_contract(*c->id), ContractResult(std::string("Contract sent back to ana@example.org")));

  auto msgs = peer->messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["rcpt_tos"], nlohmann::json::array({"ana@example.org"}));
  EXPECT_EQ((*header(msgs[0], "Subject"))["decoded"], "Contrato para firma: Obra nueva");
  EXPECT_EQ(msgs[0]["parts"][0]["hex"], hex_of(" "));  // a page body of one blank is kept
  EXPECT_EQ(msgs[0]["parts"][1]["hex"], hex_of(read_file(*sent.signed_pdf_path)));
  EXPECT_NE(pdf_part_name(msgs[0]).find(fs::path(*sent.signed_pdf_path).filename().string()), std::string::npos);
  auto done = *service_->get_contract(*c->id);
  EXPECT_EQ((*header(msgs[1], "Subject"))["decoded"], "Contrato firmado: Obra nueva");
  EXPECT_EQ(msgs[1]["parts"][0]["hex"],
            hex_of("Estimado/a Ana Puig,\n\nAdjunto el contrato \"Obra nueva\" firmado por ambas partes.\n\n"
                   "Este documento está completamente firmado digitalmente.\n\nSaludos cordiales."));
  EXPECT_EQ(msgs[1]["parts"][1]["hex"], hex_of(read_file(*done.final_pdf_path)));
}

TEST_F(ContractMail, RequestTextAndAStatusThatCannotBeRecordedAfterTheMail) {
  auto peer = smtp_.start("starttls");
  service_->set_email(mailer(peer->port()));
  auto [c, m] = new_contract(service_->create_contract("Obra", "Ana", "ana@example.org", pdf("up.pdf").string()));
  ASSERT_TRUE(c) << m;
  ASSERT_TRUE(service_->sign_contract(*c->id).ok());
  {
    SQLite::Database db(storage_->database().path(), SQLite::OPEN_READWRITE);
    db.exec(
        "CREATE TRIGGER no_sent BEFORE UPDATE ON contracts WHEN NEW.status = 'sent' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  auto [ok, message] = said(service_->send_contract(*c->id));
  EXPECT_TRUE(ok) << "the mail went out: a retry would mail again";
  EXPECT_EQ(message.rfind("Contract sent to ana@example.org. Warning: ", 0), 0u) << message;
  auto msgs = peer->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["parts"][0]["hex"],
            hex_of("Estimado/a Ana,\n\nAdjunto el contrato \"Obra\" firmado digitalmente para su revisión y firma.\n\n"
                   "Por favor, firme el documento y devuélvalo a esta dirección de correo.\n\nSaludos cordiales."));
}

TEST_F(ContractMail, RefusedLoginKeepsTheContractUnsent) {
  auto peer = smtp_.start("starttls");
  SmtpTransportOptions options;
  options.ca_bundle = smtp_.pki_->ca_cert_path().string();
  service_->set_email(std::make_shared<EmailService>(
      SmtpConfig("127.0.0.1", peer->port(), kSmtpUser, "wrong-password", true, "yo@example.com"), options));
  auto [c, m] = new_contract(service_->create_contract("Obra", "Ana", "ana@example.org", pdf("up.pdf").string()));
  ASSERT_TRUE(c) << m;
  ASSERT_TRUE(service_->sign_contract(*c->id).ok());
  auto [ok, message] = said(service_->send_contract(*c->id));
  EXPECT_FALSE(ok);
  EXPECT_EQ(message.rfind("Authentication failed: ", 0), 0u) << message;
  auto after = *service_->get_contract(*c->id);
  EXPECT_EQ(after.status, ContractStatus::USER_SIGNED);
  EXPECT_FALSE(after.sent_at);
}

TEST_F(ContractMail, PdfsigFindsOneValidSignatureAfterSigningAndTwoAfterCounterSigning) {
  auto [out, m1] = new_contract(service_->create_contract("Obra", "Ana", "ana@example.org", pdf("up.pdf").string()));
  ASSERT_TRUE(out) << m1;
  ASSERT_TRUE(service_->sign_contract(*out->id).ok());
  auto one = pdfsig_blocks(*service_->get_contract(*out->id)->signed_pdf_path);
  ASSERT_EQ(one.size(), 1u) << one[0];
  EXPECT_NE(one[0].find("Signature is Valid"), std::string::npos) << one[0];
  EXPECT_NE(one[0].find("USUARIA FIRMANTE"), std::string::npos) << one[0];

  auto [in, m2] = new_contract(service_->import_received_contract("Servicios", "Luis", "luis@example.org",
                                                                  signed_by_counterparty("in.pdf").string()));
  ASSERT_TRUE(in) << m2;
  ASSERT_TRUE(service_->counter_sign_contract(*in->id).ok());
  auto two = pdfsig_blocks(*service_->get_contract(*in->id)->final_pdf_path);
  ASSERT_EQ(two.size(), 2u) << two[0];
  for (const auto& block : two) EXPECT_NE(block.find("Signature is Valid"), std::string::npos) << block;
  EXPECT_NE(two[0].find("CONTRAPARTE FIRMANTE"), std::string::npos) << two[0];
  EXPECT_NE(two[1].find("USUARIA FIRMANTE"), std::string::npos) << two[1];
}

}  // namespace
