// Every road that mails an invoice (the page's send, the mail after AEAT's acceptance, a
// locally kept invoice as it is issued, a batch row) sends from the one stored account and
// trusts the SMTP server by the one authority the bridge names: a real STARTTLS server on
// 127.0.0.1 whose certificate only that authority vouches for receives each road's mail
// with the same sender.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "integration/core/smtp_bridge.h"
#include "services/invoicing/invoice_batch.h"
#include "services/invoicing/invoice_issuing.h"
#include "support/stored_invoice_form.h"
#include "utils/json.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCustomer = "cliente@example.org";

class InvoiceMailRoads : public SmtpBridgeTest {
 protected:
  // The account of a peer on `port` with `sender` merged in (from_email, from_name).
  void account(int port, const Json& sender) {
    Json smtp{
        {"host", "127.0.0.1"}, {"port", port}, {"user", kSmtpUser}, {"password", kSmtpPassword}, {"use_tls", true}};
    smtp.update(sender);
    api_->secure_config()->set_smtp_config(smtp);
  }
  // The next invoice of the F1-2025 series, to the customer.
  IssueResult issue() {
    Invoice invoice = issuing_invoice("B12345674", "00000" + std::to_string(++issued_), "F1-2025");
    invoice.recipient->email = kCustomer;
    return api_->invoices()->create_invoice(invoice, api_->system_identity());
  }
  // An invoice issued while no account is set, so its issue mails nothing.
  std::int64_t issued_quietly() {
    const auto r = issue();
    EXPECT_TRUE(r.ok()) << r.message();
    return r ? r->invoice_id : 0;
  }
  BatchResult batch() {
    Issuer issuer;
    issuer.name = "Taller Ruiz S.L.";
    issuer.nif = "B12345674";
    const Json row = {{"recipient_name", "Cliente Uno"},
                      {"recipient_nif", "12345678Z"},
                      {"recipient_email", kCustomer},
                      {"items", {{{"description", "Hora"}, {"quantity", 2}, {"unit_price", 40}, {"vat_rate", 21}}}}};
    return InvoiceBatch(*api_->invoices())
        .issue({.rows = read_batch_rows(Json::array({row})), .send_email = true}, api_->system_identity(), issuer);
  }
  int issued_ = 0;
};

TEST_F(InvoiceMailRoads, EachRoadSendsFromTheOneAccountOverTheNamedTrust) {
  struct Sender {
    const char* label;
    Json settings;
    std::string from_header;
    std::string envelope;
  };
  const std::vector<Sender> senders = {
      {"own sender address and name",
       {{"from_email", "facturacion@example.com"}, {"from_name", "Taller Ruiz"}},
       "Taller Ruiz <facturacion@example.com>",
       "facturacion@example.com"},
      {"the login stands in for the address", Json::object(), kSmtpUser, kSmtpUser},
  };
  // Each road sends once: `before` runs with no account set, `road` with it; `parts` is
  // how many parts the message has (the body, the PDF and a local road's record file). The submitting
  // mode comes last: from there on invoices wait for AEAT.
  struct Road {
    const char* label;
    const char* mode;
    std::function<std::int64_t()> before;
    std::function<void(std::int64_t)> road;
    std::size_t parts;
  };
  const std::vector<Road> roads = {
      {"page send", "local_compliance", [&] { return issued_quietly(); },
       [&](std::int64_t id) {
         EXPECT_EQ(api_->call("send_invoice_email", Json::array({id, kCustomer})).result,
                   (Json{{"ok", true}, {"to_email", kCustomer}}));
       },
       2},
      {"after AEAT's acceptance", "local_compliance", [&] { return issued_quietly(); },
       [&](std::int64_t id) { api_->on_invoice_accepted(id, "F1-2025000001", "Correcto"); }, 2},
      {"local issue", "local_compliance", [] { return std::int64_t{0}; },
       [&](std::int64_t) {
         const auto r = issue();
         ASSERT_TRUE(r.ok()) << r.message();
         EXPECT_NE(r->message.find(std::string("\nEmail sent to ") + kCustomer), std::string::npos) << r->message;
       },
       3},
      {"batch row", "local_compliance", [] { return std::int64_t{0}; },
       [&](std::int64_t) {
         const BatchResult b = batch();
         ASSERT_EQ(b.issued, 1);
         EXPECT_EQ(b.results[0].outcome->email_error, "");
         EXPECT_TRUE(b.results[0].outcome->email_sent);
       },
       3},
      // A submitting mode's file is AEAT's envelope: the customer gets the PDF alone.
      {"batch row, submitting mode", "preproduction", [] { return std::int64_t{0}; },
       [&](std::int64_t) {
         const BatchResult b = batch();
         ASSERT_EQ(b.issued, 1);
         EXPECT_TRUE(b.results[0].outcome->email_sent) << b.results[0].outcome->email_error;
       },
       2},
  };
  for (const Road& road : roads) {
    for (const Sender& sender : senders) {
      SCOPED_TRACE(std::string(sender.label) + " / " + road.label);
      api_->secure_config()->set_smtp_config(Json::object());
      api_->secure_config()->set("verifactu_mode", road.mode);
      const std::int64_t id = road.before();
      auto peer = start("starttls");
      account(peer->port(), sender.settings);
      road.road(id);
      const auto messages = peer->messages();
      ASSERT_EQ(messages.size(), 1u);
      const auto& m = messages[0];
      EXPECT_EQ(m["mail_from"], sender.envelope);
      EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({kCustomer}));
      ASSERT_NE(header(m, "From"), nullptr);
      EXPECT_EQ((*header(m, "From"))["decoded"], sender.from_header);
      ASSERT_EQ(m["parts"].size(), road.parts);
      EXPECT_EQ(fs::path(m["parts"][1]["filename"].get<std::string>()).extension(), ".pdf");
      if (road.parts == 3) {
        EXPECT_EQ(fs::path(m["parts"][2]["filename"].get<std::string>()).extension(), ".xml");
      }
    }
  }
}

}  // namespace
}  // namespace nubelia::test
