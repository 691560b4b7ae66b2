// The report and register PDFs asked for through the page methods, laid out by the real
// web view offscreen and read back as text.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "api/app_api.h"
#include "config/data_folders.h"
#include "integration/platform/pdf_checks.h"
#include "services/storage/storage_service.h"
#include "support/app_data_support.h"

using namespace nubelia;
using namespace nubelia::test;
namespace fs = std::filesystem;

namespace {

// Stores one issuer, one issued invoice and one received invoice, then asks for three PDFs by
// method name and checks that the stored figures are printed. SetUp writes through the storage of
// the same AppApi that later answers the calls, so the reports read what was just saved. Each call
// writes to a path from dest(), and the test reads that file back with facts() and flat().
class ReportPageMethodsRender : public DocumentRendererSuite {
 protected:
  void SetUp() override {
    IssuerData issuer;
    issuer.nif = "B12345674";
    issuer.name = "Taller Ruiz S.L.";
    issuer.address = "Calle Sol 2";
    api_->storage()->issuers().save_issuer(issuer);
    // Two units at 150 make a base of 300,00, and 21% of that is 63,00: the amounts the issued
    // register must show.
    const Json data = {
        {"invoice_number", "7"},
        {"full_invoice_number", "A-7"},
        {"issue_date", "2025-02-10T00:00:00"},
        {"recipient", {{"name", "Cliente Uno"}, {"nif", "12345678Z"}, {"address", ""}}},
        {"items", {{{"description", "Revisión"}, {"quantity", 2}, {"unit_price", 150}, {"vat_rate", 21}}}},
        {"irpf_rate", 0.0}};
    SQLite::Database db = api_->storage()->database().connect();
    // The row is written with plain SQL, so its columns are exactly these values. Number and date
    // stand both here and in the JSON; change them together, or the two will disagree.
    SQLite::Statement q(db,
                        "INSERT INTO invoices (invoice_number, issue_date, invoice_type, issuer_nif, hash_value, "
                        "aeat_status, invoice_data) VALUES ('7', '2025-02-10T00:00:00', 'F1', 'B12345674', 'h7', "
                        "'pending', ?)");
    q.bind(1, data.dump());
    q.exec();
    (void)api_->storage()->spendings().save_spending(Spending::from_dict({{"supplier_nif", "B33333333"},
                                                                          {"supplier_name", "Papelería Central"},
                                                                          {"invoice_number", "P-77"},
                                                                          {"issue_date", "2025-03-20"},
                                                                          {"base", 100.0},
                                                                          {"vat_rate", 21.0},
                                                                          {"vat_amount", 21.0},
                                                                          {"total", 121.0}}));
  }
  // Builds the path from the folders the api itself uses, so the PDFs land in this test's own
  // reports folder.
  std::string dest(const char* name) const { return (fs::path(api_->folders().data("reports")) / name).string(); }
  // Must stay declared above api_: members are built in order, and api_ takes its folders from
  // this one. It is also destroyed after api_.
  ScopedAppDataDir data_;
  std::unique_ptr<api::AppApi> api_ =
      std::make_unique<api::AppApi>(document_renderer(), nubelia::api::OutsidePeers::loopback(), data_.folders());
};

}  // namespace

TEST_F(ReportPageMethodsRender, ReportAndRegisterPdfsCarryTheStoredFigures) {
  // The destination must be the last argument of each row, because the loop takes the path from
  // args.back(). The year is given as a number in two rows and as text in the third.
  const struct {
    const char* method;
    Json args;
    std::vector<const char*> expected;
  } rows[] = {
      {"generate_report_pdf",
       Json::array({2025, 1, "B12345674", dest("q1.pdf")}),
       {"Informe Trimestral de Facturación", "Taller Ruiz S.L. — NIF: B12345674", "A-7 10/02/2025",
        "Total facturas emitidas: 1", "300,00"}},
      {"generate_register_pdf",
       Json::array({2025, "B12345674", dest("issued.pdf")}),
       {"Libro Registro de Facturas Emitidas — 2025", "A-7 10/02/2025 12345678Z Cliente Uno 300,00 21% 63,00"}},
      {"generate_received_register_pdf",
       Json::array({"2025", "", dest("received.pdf")}),
       {"Libro Registro de Facturas Recibidas — 2025", "P-77 20/03/2025 B33333333 Papelería Central 100,00"}},
  };
  for (const auto& row : rows) {
    const auto out = api_->call(row.method, row.args);
    // Stops here with the call's own error, before facts() would try to read a PDF that may not
    // have been written.
    ASSERT_TRUE(out.resolved) << out.error;
    // The whole answer is compared: ok and the path exactly as it was passed in, with no further
    // keys.
    ASSERT_EQ(out.result, Json({{"ok", true}, {"path", row.args.back()}})) << row.method;
    const auto f = facts(row.args.back().get<std::string>());
    EXPECT_GE(f.pages, 1) << row.method;
    const std::string text = flat(f.text);
    for (const char* expected : row.expected) {
      EXPECT_NE(text.find(expected), std::string::npos) << row.method << ": " << expected << "\n" << text;
    }
  }
}
