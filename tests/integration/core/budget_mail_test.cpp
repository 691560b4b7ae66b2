// Budgets signed with a throw-away certificate and mailed to a real SMTP server (aiosmtpd on
// 127.0.0.1): the attachment, the texts, and the status and stamps each step leaves.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "integration/core/smtp_peer.h"
#include "services/budgets/budget_document.h"
#include "services/budgets/budget_fixture.h"
#include "services/mail/email_service.h"
#include "services/signing/certificate_service.h"
#include "services/signing/signature_service.h"
#include "support/sample_pdfs.h"
#include "support/test_certificates.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// Writes a small real PDF whatever the page, so that it can be signed.
class RealPdfRenderer : public PdfRenderer {
 public:
  explicit RealPdfRenderer(fs::path scratch) : scratch_(std::move(scratch)) {}
  PdfRenderStatus render(const std::string&, std::ostream& dest, const std::string&) override {
    make_pdf(scratch_, 1, 595.2756, 841.8898, "Presupuesto, pagina ");
    dest << read_file(scratch_);
    return {};
  }

 private:
  fs::path scratch_;
};

class BudgetMail : public BudgetTest {
 protected:
  void SetUp() override {
    BudgetTest::SetUp();
    smtp_.SetUpPeers();
    if (HasFatalFailure()) return;
    pki_ = std::make_unique<TestPki>(work_.path() / "pki");
    CertSpec user;
    user.subject = {{"CN", "USUARIA FIRMANTE"}};
    user.key_type = "rsa";
    credentials_ = {pki_->make_p12(pki_->issue("user", user), "user.p12", "clave").string(), "clave"};
    mailing_ = std::make_unique<BudgetService>(
        store->budgets(), app.folders().data("budgets"), real_renderer_, &signature_, nullptr,
        std::shared_ptr<InvoiceIssuing>(service.get(), [](InvoiceIssuing*) {}), [this] { return active_issuer; });
  }

  std::shared_ptr<EmailService> mailer(int port) const { return smtp_.mailer(port); }

  // A stored budget with its PDF generated.
  std::int64_t with_pdf(const std::string& number) {
    const std::int64_t id = stored(quote({{"Reforma", 1, 1000.0, 21.0}}, number));
    const BudgetFile path = mailing_->generate_pdf(*mailing_->get_budget(id));
    EXPECT_TRUE(path) << path.message();
    return id;
  }

  void set_column(std::int64_t id, const std::string& name, const std::string& value) {
    SQLite::Database db(store->database().path(), SQLite::OPEN_READWRITE);
    SQLite::Statement q(db, "UPDATE budgets SET " + name + " = ? WHERE id = ?");
    q.bind(1, value);
    q.bind(2, id);
    q.exec();
  }

  SmtpPeers smtp_;
  TempDir work_;
  std::shared_ptr<RealPdfRenderer> real_renderer_ = std::make_shared<RealPdfRenderer>(work_.path() / "page.pdf");
  std::unique_ptr<TestPki> pki_;
  std::pair<std::string, std::string> credentials_;
  CertificateService certs_;
  SignatureService signature_{&certs_, [this] { return credentials_; }};
  std::unique_ptr<BudgetService> mailing_;
};

std::string attachment_name(const nlohmann::json& msg) { return msg["parts"][1]["disposition"].get<std::string>(); }

}  // namespace

TEST_F(BudgetMail, SignedCopyIsMailedAndStampsAreKept) {
  auto peer = smtp_.start("starttls");
  mailing_->set_email(mailer(peer->port()));
  const std::int64_t id = with_pdf("0000007");
  const std::string unsigned_pdf = row(id)["pdf_path"];

  const BudgetFile signed_path = mailing_->sign_budget_pdf(id);
  ASSERT_TRUE(signed_path) << signed_path.message();
  EXPECT_EQ(signed_path.value(), signed_pdf_path_of(unsigned_pdf));
  // Signing again starts from the unsigned PDF: still one signature, in the same file.
  EXPECT_EQ(mailing_->sign_budget_pdf(id), signed_path);
  const auto blocks = pdfsig_blocks(signed_path.value());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_NE(blocks[0].find("Signature is Valid."), std::string::npos) << blocks[0];
  EXPECT_EQ(row(id)["status"], "draft");

  EXPECT_EQ(mailing_->send_budget_email(id, "cliente@example.org", "ca"),
            (BudgetSent{std::string("Email sent to cliente@example.org")}));
  EXPECT_EQ(row(id)["status"], "sent");
  ASSERT_FALSE(row(id)["sent_at"].is_null());
  auto msgs = peer->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["rcpt_tos"], nlohmann::json::array({"cliente@example.org"}));
  EXPECT_EQ((*header(msgs[0], "Subject"))["decoded"], "Pressupost 0000007");
  EXPECT_EQ(msgs[0]["parts"][0]["hex"],
            hex_of("Benvolgut/da Cliente Uno,\n\nAdjunt trobareu el pressupost 0000007.\n\nSalutacions."));
  EXPECT_EQ(msgs[0]["parts"][1]["hex"], hex_of(read_file(signed_path.value())));
  EXPECT_NE(attachment_name(msgs[0]).find("presupuesto_PRES-2026-0000007_signed.pdf"), std::string::npos);

  // Signing a sent or approved budget leaves its stamps and status as they were.
  set_column(id, "sent_at", "2020-01-01 10:00:00");
  ASSERT_TRUE(mailing_->mark_approved(id).ok());
  set_column(id, "approved_at", "2020-01-02 10:00:00");
  ASSERT_TRUE(mailing_->sign_budget_pdf(id));
  EXPECT_EQ(row(id)["status"], "approved");
  EXPECT_EQ(row(id)["sent_at"], "2020-01-01 10:00:00");
  EXPECT_EQ(row(id)["approved_at"], "2020-01-02 10:00:00");
  // Mailing an approved budget again stamps the mail, not an earlier status.
  ASSERT_TRUE(mailing_->send_budget_email(id, "cliente@example.org", "es").ok());
  EXPECT_EQ(row(id)["status"], "approved");
  EXPECT_NE(row(id)["sent_at"], "2020-01-01 10:00:00");
}

TEST_F(BudgetMail, AttachmentChoiceAndRefusals) {
  auto peer = smtp_.start("starttls");
  mailing_->set_email(mailer(peer->port()));

  // Only the unsigned PDF: it is the attachment, with the Spanish texts for an unknown language.
  const std::int64_t plain = with_pdf("0000001");
  ASSERT_TRUE(mailing_->send_budget_email(plain, "cliente@example.org", "fr").ok());
  auto msgs = peer->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ((*header(msgs[0], "Subject"))["decoded"], "Presupuesto 0000001");
  EXPECT_EQ(msgs[0]["parts"][1]["hex"], hex_of(read_file(row(plain)["pdf_path"].get<std::string>())));

  // A converted budget mailed again keeps its status.
  const std::int64_t converted = with_pdf("0000002");
  ASSERT_TRUE(mailing_->convert_to_invoice(converted, {.mode = "full"}, issuing_system()).invoice_id);
  ASSERT_TRUE(mailing_->send_budget_email(converted, "cliente@example.org").ok());
  EXPECT_EQ(row(converted)["status"], "converted");

  // The mail service's refusal is passed on and changes nothing.
  const std::int64_t refused = with_pdf("0000003");
  EXPECT_EQ(mailing_->send_budget_email(refused, ""),
            (BudgetSent{BudgetError::send_failed, "Recipient email is required"}));
  EXPECT_EQ(row(refused)["status"], "draft");
  EXPECT_TRUE(row(refused)["sent_at"].is_null());

  // A recorded signed copy that has gone is not replaced by the unsigned PDF.
  const BudgetFile signed_path = mailing_->sign_budget_pdf(refused);
  ASSERT_TRUE(signed_path) << signed_path.message();
  fs::remove(signed_path.value());
  EXPECT_EQ(mailing_->send_budget_email(refused, "cliente@example.org"),
            (BudgetSent{BudgetError::no_pdf, "Budget PDF not available"}));
  EXPECT_EQ(peer->messages().size(), 2u);

  // Never generated, or generated and deleted since.
  const std::int64_t none = stored(quote({{"Reforma", 1, 10.0, 21.0}}, "0000004"));
  EXPECT_EQ(mailing_->sign_budget_pdf(none), (BudgetFile{BudgetError::no_pdf, "Budget PDF not generated yet"}));
  fs::remove(row(plain)["pdf_path"].get<std::string>());
  EXPECT_EQ(mailing_->sign_budget_pdf(plain), (BudgetFile{BudgetError::no_pdf, "Budget PDF not generated yet"}));
}
