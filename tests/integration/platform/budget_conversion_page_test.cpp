// A quote saved, printed, signed and converted into an invoice by a page through the real
// web view in local-compliance mode: the answers the page receives (and no "invoice:created"
// event), then the issued invoice under the outside checks of any issued invoice.
#include <gtest/gtest.h>

#include "api/bridge_fixture.h"
#include "config/secure_config.h"
#include "integration/platform/local_compliance_page.h"
#include "services/storage/storage_service.h"
#include "support/stored_invoice_form.h"
#include "utils/json.h"

// Qt's `emit` keyword would hide EventEmitter::emit.
#undef emit

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// The budget form as the page sends it.
Json budget_form() {
  return Json{
      {"series", "PRES-2026"},
      {"issue_date", "09/03/2026"},
      {"customer_name", "Cliente Uno"},
      {"customer_nif", "12345678Z"},
      {"customer_address", "Avinguda del Port 3"},
      {"items", Json::array({{{"description", "Reforma"}, {"quantity", "2"}, {"unit_price", "100.00"}},
                             {{"description", "Exento"}, {"quantity", 1}, {"unit_price", 50}, {"vat_rate", 0}}})}};
}

class BudgetConversionPage : public LocalCompliancePageTest {
 protected:
  // The issuer that budget documents and the conversion print.
  void prepare() override {
    checks_.settings()->set("issuer_profile",
                            {{"name", "Taller Ruiz S.L."}, {"nif", "B12345674"}, {"address", "Calle Mayor 1"}});
  }
};

TEST_F(BudgetConversionPage, ASavedQuoteBecomesAnInvoiceThatPassesEveryOutsideCheck) {
  const Json saved = page_.run_calls(Json::array({{"save_budget", {budget_form()}}}));
  ASSERT_TRUE(saved.is_array()) << "the page's calls never finished";
  ASSERT_EQ(saved[0]["ok"], true) << saved;
  const Json budget = saved[0]["budget"];
  EXPECT_EQ(budget["full_budget_number"], "PRES-2026-0000001");
  EXPECT_EQ(budget["issue_date"], "2026-03-09T00:00:00");
  EXPECT_EQ(budget["items"][1]["vat_rate"], 0.0);  // an exempt line stays exempt
  EXPECT_EQ(budget["total_amount"], 292.0);
  const Json id = budget["id"];

  const Json answers = page_.run_calls(Json::array({{"generate_budget_pdf", {id}},
                                                    {"sign_budget_pdf", {id}},
                                                    {"precheck_invoice_cert", Json::array()},
                                                    {"precheck_budget_aeat", Json::array()},
                                                    {"convert_budget_to_invoice", {id, "full", "F1"}},
                                                    {"convert_budget_to_invoice", {id, "full", "F1"}}}));
  ASSERT_TRUE(answers.is_array()) << "the page's calls never finished";
  ASSERT_EQ(answers[0]["ok"], true) << answers[0];
  const Json signed_answer = answers[1];
  ASSERT_EQ(signed_answer["ok"], true) << signed_answer;
  ProcessResult quote_sig = run_process({tool("pdfsig", "poppler-utils"), signed_answer["path"].get<std::string>()});
  EXPECT_NE(quote_sig.out.find("Signature is Valid."), std::string::npos) << quote_sig.out << quote_sig.err;
  EXPECT_EQ(answers[2], (Json{{"ok", true}, {"mode", "local_compliance"}, {"cert_configured", true}}));
  EXPECT_EQ(answers[3],
            (Json{{"ok", true}, {"ready", true}, {"mode", "local_compliance"}, {"missing", Json::array()}}));

  const Json converted = answers[4];
  ASSERT_EQ(converted["ok"], true) << converted;
  ASSERT_TRUE(converted["invoice_id"].is_number_integer()) << converted;
  const std::int64_t invoice_id = converted["invoice_id"].get<std::int64_t>();
  EXPECT_EQ(converted["budget"]["status"], "converted");
  EXPECT_EQ(converted["budget"]["final_invoice_id"], invoice_id);
  EXPECT_EQ(converted["budget"]["signed_pdf_path"], signed_answer["path"]);
  // A converted budget is not converted twice.
  EXPECT_EQ(answers[5]["ok"], false);
  EXPECT_TRUE(answers[5].contains("message")) << answers[5];

  StorageService& store = *page_.bridge().storage();
  const auto row = stored_form(store.invoices().get_invoice_by_id(invoice_id));
  ASSERT_TRUE(row);
  const std::string number = (*row)["full_invoice_number"].get<std::string>();
  // The answer carries the invoice: "invoice:created" is the invoice form's event, and the
  // page receives none from a conversion.
  EXPECT_EQ(page_.events_on("invoice:created", 0), Json::array());
  EXPECT_EQ(store.database().connect().execAndGet("SELECT COUNT(*) FROM invoices").getInt64(), 1);
  EXPECT_EQ((*row)["aeat_status"], "Local");
  EXPECT_EQ(Json((*row)["total_amount"]).get<double>(), 292.0);

  const fs::path pdf = (*row)["pdf_path"].get<std::string>();
  const fs::path local_record = pdf.parent_path() / "local_xml" / pdf.filename().replace_extension(".xml");
  ASSERT_TRUE(fs::is_regular_file(local_record)) << local_record;
  checks_.check_issued(store, invoice_id, local_record.string(), pdf.string(), (*row)["hash_value"].get<std::string>());
  const std::string url = decoded_qr(pdf);
  EXPECT_NE(url.find("nif=B12345674&numserie=" + number), std::string::npos) << url;
  EXPECT_NE(url.find("importe=292"), std::string::npos) << url;
}

}  // namespace
}  // namespace nubelia::test
