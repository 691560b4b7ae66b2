// One invoice issued by a page through the real web view in local-compliance mode: the
// page's answer and the "invoice:created" event it receives, then the stored row, the
// signed local record, the signed PDF and its QR code under the outside checks.
#include <gtest/gtest.h>

#include "api/bridge_fixture.h"
#include "integration/platform/local_compliance_page.h"
#include "services/storage/storage_service.h"
#include "support/stored_invoice_form.h"
#include "utils/json.h"

// Qt's `emit` keyword would hide EventEmitter::emit.
#undef emit

namespace nubelia::test {
namespace {

namespace fs = std::filesystem;

// The invoice form as the page sends it: amounts written as the user typed them.
Json invoice_form(const std::string& issuer_nif) {
  return Json{
      {"invoice_type", "F1"},
      {"invoice_series", "F1-2025"},
      {"invoice_number", "000001"},
      {"invoice_date", "07/03/2025"},
      {"issuer", {{"name", "Taller Ruiz S.L."}, {"nif", issuer_nif}, {"address", "Calle Mayor 1"}}},
      {"recipient", {{"name", "Cliente Uno"}, {"nif", "12345678Z"}, {"email", "uno@example.com"}}},
      {"items",
       Json::array({{{"description", "Consultoría"}, {"quantity", "2"}, {"unit_price", "100,00"}, {"vat_rate", 21}},
                    {{"description", "Material"}, {"quantity", "1,5"}, {"unit_price", 10}, {"vat_rate", "10"}}})},
      {"payment_type", "01 Transferencia"},
  };
}

using InvoiceIssuingPage = LocalCompliancePageTest;

TEST_F(InvoiceIssuingPage, OneInvoiceFromTheFormPassesEveryOutsideCheck) {
  Json refused_form = invoice_form("12345678A");  // wrong check letter
  refused_form.erase("items");
  const Json answers = page_.run_calls(
      Json::array({{"create_invoice", {refused_form}}, {"create_invoice", {invoice_form("B12345674")}}}));
  ASSERT_TRUE(answers.is_array()) << "the page's calls never finished";

  // Refused before anything is stored, with every fault the form has.
  EXPECT_EQ(answers[0],
            (Json{{"ok", false}, {"reason", "invalid_issuer_nif"}, {"errors", {"invalid_issuer_nif", "no_items"}}}));

  const Json& issued = answers[1];
  ASSERT_EQ(issued["ok"], true) << issued;
  EXPECT_EQ(keys_of(issued),
            (std::vector<std::string>{"ok", "invoice_id", "invoice_number", "pdf_path", "hash_short", "message"}));
  ASSERT_TRUE(issued["invoice_id"].is_number_integer()) << issued;
  const std::int64_t id = issued["invoice_id"].get<std::int64_t>();
  EXPECT_EQ(issued["invoice_number"], "F1-2025-000001");

  // The event reaches the page, naming the invoice and its issuer.
  EXPECT_EQ(page_.events_on("invoice:created"),
            Json::array({{{"invoice_id", id}, {"invoice_number", "F1-2025-000001"}, {"issuer_nif", "B12345674"}}}));

  StorageService& store = *page_.bridge().storage();
  const auto row = stored_form(store.invoices().get_invoice_by_id(id));
  ASSERT_TRUE(row);
  EXPECT_EQ(store.database().connect().execAndGet("SELECT COUNT(*) FROM invoices").getInt64(), 1);
  EXPECT_EQ((*row)["aeat_status"], "Local");
  EXPECT_EQ((*row)["pdf_path"], issued["pdf_path"]);
  EXPECT_EQ(Json((*row)["total_amount"]).get<double>(), 258.5);
  const std::string hash = (*row)["hash_value"].get<std::string>();
  EXPECT_EQ(issued["hash_short"], hash.substr(0, 16));

  // The signed local record lies beside the PDF, under the same name.
  const fs::path pdf = issued["pdf_path"].get<std::string>();
  const fs::path local_record = pdf.parent_path() / "local_xml" / pdf.filename().replace_extension(".xml");
  ASSERT_TRUE(fs::is_regular_file(local_record)) << local_record;
  checks_.check_issued(store, id, local_record.string(), pdf.string(), hash);

  const std::string url = decoded_qr(pdf);
  EXPECT_NE(url.find("ValidarQRNoVerifactu?nif=B12345674&numserie=F1-2025-000001&fecha=07-03-2025&importe=258.5"),
            std::string::npos)
      << url;
}

}  // namespace
}  // namespace nubelia::test
