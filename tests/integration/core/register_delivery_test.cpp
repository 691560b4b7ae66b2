// An issued invoice leaves the register through the page: e-mailed to a typed address over
// a real SMTP server on 127.0.0.1 with its own PDF, and exported with its year into a ZIP
// whose AEAT documents validate against AEAT's published schemas (xmllint, no network).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/api_test_support.h"
#include "api/app_api.h"
#include "config/data_folders.h"
#include "integration/core/smtp_bridge.h"
#include "services/invoicing/issuing_fixture.h"
#include "services/verifactu/zip_entries.h"
#include "support/app_data_support.h"
#include "support/stored_invoice_form.h"
#include "utils/json.h"

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// Adds helpers for issuing and for calling the page's methods to the SMTP fixture, which supplies
// the API object, the page and the mail server.
class RegisterDelivery : public SmtpBridgeTest {
 protected:
  // Issues an invoice dated the 7th of the given month of 2025 and returns its id. The check is
  // non-fatal because gtest's fatal ones need a void function, so a failed issue reports the error
  // and returns 0.
  std::int64_t issue(const std::string& number, int month) {
    Invoice invoice = issuing_invoice("B12345674", number, "F1-2025");
    invoice.issue_date = DateTime(LocalDateTime{date::local_days{date::year{2025} / month / 7}});
    auto r = api_->invoices()->create_invoice(invoice, api_->system_identity());
    EXPECT_TRUE(r.ok()) << r.message();
    return r ? r->invoice_id : 0;
  }
  // A call that does not resolve fails the test here. A refusal inside the answer, such as a
  // failed send, is returned for the test to examine.
  Json call(const std::string& method, Json args) {
    const auto out = api_->call(method, args);
    EXPECT_TRUE(out.resolved) << out.error;
    return out.result;
  }
  // Events reach the page as scripts, so they are found by the quoted event name in the script
  // text.
  std::vector<std::string> emailed_events() const {
    std::vector<std::string> out;
    for (const auto& s : page_->scripts()) {
      if (s.find("\"invoice:emailed\"") != std::string::npos) out.push_back(s);
    }
    return out;
  }
};

TEST_F(RegisterDelivery, InvoiceIsMailedToTheTypedAddressWithItsPdf) {
  const auto id = issue("000001", 3);
  const std::string pdf = stored_form(api_->storage()->invoices().get_invoice_by_id(id))->value("pdf_path", "");
  ASSERT_TRUE(fs::exists(pdf));
  auto peer = start("starttls");
  // The server must be started first, because its port is known only then.
  smtp(peer->port());
  ASSERT_EQ(call("set_language", {"en"})["ok"], true);

  // The id is passed as text and the address with spaces around it; the answer and the envelope
  // must both hold the trimmed address.
  EXPECT_EQ(call("send_invoice_email", {std::to_string(id), "  otra@example.org "}),
            (Json{{"ok", true}, {"to_email", "otra@example.org"}}));
  const auto messages = peer->messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"otra@example.org"}));
  ASSERT_NE(header(m, "Subject"), nullptr);
  EXPECT_EQ((*header(m, "Subject"))["decoded"], "Invoice F1-2025-000001");
  // The first part is the message text and the second the PDF. Both are compared as hex, so line
  // breaks and binary content must match exactly.
  ASSERT_EQ(m["parts"].size(), 2u);
  EXPECT_EQ(m["parts"][0]["hex"],
            hex_of("Dear Cliente Uno,\n\nPlease find attached invoice F1-2025-000001.\n\nBest regards."));
  EXPECT_EQ(m["parts"][1]["filename"], fs::path(pdf).filename().string());
  EXPECT_EQ(m["parts"][1]["hex"], hex_of(read_file(pdf)));
  EXPECT_EQ(emailed_events(),
            std::vector<std::string>{event_script(
                "invoice:emailed",
                R"({"ok": true, "invoice_number": "F1-2025-000001", "to_email": "otra@example.org", "error": ""})")});
}

// Looks for the PDF in three steps: at its stored path, then in the data folder under the full
// invoice number, and at last by making it again. The rename disables the first step and the later
// removal the second.
TEST_F(RegisterDelivery, MovedPdfIsFoundBesideTheDataByItsNumber) {
  const auto id = issue("000002", 4);
  const fs::path stored = stored_form(api_->storage()->invoices().get_invoice_by_id(id))->value("pdf_path", "");
  const fs::path beside = fs::path(api_->folders().data()) / "F1-2025-000002.pdf";
  fs::rename(stored, beside);
  auto peer = start("starttls");
  smtp(peer->port());

  EXPECT_EQ(call("send_invoice_email", {id, "otra@example.org"}),
            (Json{{"ok", true}, {"to_email", "otra@example.org"}}));
  const auto messages = peer->messages();
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_EQ(messages[0]["parts"].size(), 2u);
  EXPECT_EQ(messages[0]["parts"][1]["filename"], "F1-2025-000002.pdf");
  EXPECT_EQ(messages[0]["parts"][1]["hex"], hex_of(read_file(beside)));

  // Gone from both places: the PDF is made again from the stored invoice, at its stored
  // path, and the mail carries it.
  fs::remove(beside);
  // Only a remade PDF adds pdf_remade to the answer; the earlier send from the data folder had no
  // such key.
  EXPECT_EQ(call("send_invoice_email", {id, "otra@example.org"}),
            (Json{{"ok", true}, {"to_email", "otra@example.org"}, {"pdf_remade", true}}));
  ASSERT_EQ(peer->messages().size(), 2u);
  EXPECT_EQ(peer->messages()[1]["parts"][1]["hex"], hex_of(read_file(stored)));
  EXPECT_EQ(emailed_events().size(), 2u);
}

// The server refuses the password, so the answer carries a reason and an error text, and neither a
// message nor an event may exist afterwards.
TEST_F(RegisterDelivery, RefusedLoginIsASendFailureWithoutEvent) {
  const auto id = issue("000001", 3);
  auto peer = start("starttls");
  smtp(peer->port(), "wrong-password");
  const Json answer = call("send_invoice_email", {id, "otra@example.org"});
  EXPECT_EQ(answer["reason"], "send_failed");
  EXPECT_EQ(answer["error"].get<std::string>().rfind("Authentication failed: ", 0), 0u) << answer;
  EXPECT_TRUE(emailed_events().empty());
  EXPECT_TRUE(peer->messages().empty());
}

TEST_F(RegisterDelivery, YearlyExportHoldsValidAeatDocuments) {
  const auto schemas = aeat_schema_dir();
  NUBELIA_NEEDS(schemas, "the published AEAT and Facturae schemas",
                "put them in ../shared/schemas beside the checkout or name their folder in NUBELIA_SCHEMA_DIR");
  ASSERT_TRUE(which("xmllint")) << "the xmllint command is needed to validate against the schemas";
  // February, May and November fall in the first, second and fourth quarters, which gives the
  // counts 1, 1, 0 and 1 expected below.
  issue("000001", 2);
  issue("000002", 5);
  issue("000003", 11);
  const fs::path dest = fs::path(api_->folders().data("exports")) / "inspeccion.zip";
  EXPECT_EQ(call("export_aeat_records", {2025, dest.string(), "B12345674"}),
            (Json{{"ok", true},
                  {"path", dest.string()},
                  {"invoices", 3},
                  {"per_trimester", {{"q1", 1}, {"q2", 1}, {"q3", 0}, {"q4", 1}}}}));
  const ZipEntries entries = read_zip(dest);
  int documents = 0;
  for (const auto& [name, content] : entries) {
    // Other members of the ZIP are passed over; only the XML documents are validated and counted.
    if (fs::path(name).extension() != ".xml") continue;
    SCOPED_TRACE(name);
    ++documents;
    const fs::path file = dir_.path() / "member.xml";
    write_file(file, content);
    // With --nonet xmllint fetches nothing, so everything the schema imports must be found
    // locally.
    const ProcessResult r = run_process(
        {"xmllint", "--noout", "--nonet", "--schema", (*schemas / "aeat" / "all.xsd").string(), file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  }
  // Without this count an archive with no XML in it would pass, since the loop would have checked
  // nothing.
  EXPECT_EQ(documents, 3);
}

}  // namespace
}  // namespace nubelia::test
