// The files of the import screens: the file is checked against the import ceilings before
// anyone is asked who owns or issues what it holds.
#include <gtest/gtest.h>

#include <string>

#include "services/imports/imports_test_support.h"
#include "services/imports/tabular_reader.h"
#include "services/invoicing/file_imports.h"
#include "services/invoicing/issuing_fixture.h"
#include "services/storage/storage_service.h"
#include "support/log_capture.h"

namespace nubelia::test {
namespace {

// Sends temporary CSV files through FileImports and checks which refusal comes back, with its
// kind, notices and message. The store starts without an issuer, so a file that passes its own
// checks ends in no_issuer, while a bad one is refused for its own fault first. The second test
// saves an issuer to get past that point and then makes the progress listener throw. Both tests
// end by checking that no invoice was stored.
struct FileImportsTest : IssuingTest {
  // The aliasing constructor of shared_ptr points at a part of the store while sharing ownership
  // of the whole, so the store lives as long as a part is held. This runs during construction,
  // before SetUp, so the base class must have made store, renderer and settings by then.
  FileImports imports{FileImportStores{std::shared_ptr<const ProductStore>(store, &store->products()),
                                       std::shared_ptr<const CustomerStore>(store, &store->customers()),
                                       std::shared_ptr<const BankAccountStore>(store, &store->bank_accounts()),
                                       std::shared_ptr<const IssuerStore>(store, &store->issuers())},
                      std::shared_ptr<InvoiceIssuing>(issuing_service(renderer)), settings, nullptr};
  SystemInfo system = issuing_system();
};

// With no issuer at all, every refusal is the file's own until the file passes its checks.
TEST_F(FileImportsTest, TheFileIsCheckedBeforeAnIssuerIsAsked) {
  std::string over_ceiling = "label,iban\n";
  // The <= writes one row more than kMaxImportRows below the heading, the smallest file that
  // breaks the ceiling.
  for (std::uint64_t i = 0; i <= imports::kMaxImportRows; ++i) over_ceiling += "a,b\n";
  const auto crowded = write_text_file(app.folder() / "crowded.csv", over_ceiling);
  const auto missing = (app.folder() / "none.csv").string();
  const auto banks = write_text_file(app.folder() / "banks.csv", "label,iban\nPrincipal,ES9121000418450200051332\n");
  const std::string today = imports::madrid_today_text();
  // Reorders the ISO date to day/month/year: 2025-03-07 becomes 07/03/2025.
  const std::string day = today.substr(8, 2) + "/" + today.substr(5, 2) + "/" + today.substr(0, 4);
  // The heading is row 1, so the zero quantity stands in row 3. Rows 2 and 3 both belong to
  // invoice A, which falls as a whole though row 2 is good; B is left, so the file still gets as
  // far as the issuer.
  const auto invoices = write_text_file(
      app.folder() / "lote.csv",
      "Referencia factura;NIF destinatario;Nombre destinatario;Fecha emisión;Concepto;Cantidad;Precio unitario;"
      "% IVA;Forma de pago\nA;12345678Z;Uno;" +
          day + ";S;1;10;21;01\nA;12345678Z;Uno;" + day +
          ";S;0;10;21;01\n"
          "B;12345678Z;Dos;" +
          day + ";S;1;10;21;01\n");
  const std::vector<std::string> invoice_lines = {"Row 3: Quantity must be greater than 0",
                                                  "Invoice A: not created because row 3 was refused"};
  const struct {
    ImportKind kind;
    std::string path;
    FileRefusal refusal;
    bool names_the_ceiling;
  } rows[] = {
      {ImportKind::banks, missing, {FileRefusal::file_not_found, {}}, false},
      {ImportKind::invoices, missing, {FileRefusal::file_not_found, {}}, false},
      {ImportKind::banks, crowded, {FileRefusal::too_many_rows, {}}, true},
      {ImportKind::invoices, crowded, {FileRefusal::too_many_rows, {}}, true},
      {ImportKind::banks, banks, {FileRefusal::no_issuer, {}}, false},
      {ImportKind::invoices, invoices, {FileRefusal::no_issuer, invoice_lines}, false},
  };
  for (const auto& row : rows) {
    const auto imported = imports.import_file(row.kind, row.path, BatchRequest{system}, {});
    ASSERT_FALSE(imported.ok()) << row.path;
    EXPECT_EQ(imported.code().kind, row.refusal.kind) << row.path;
    EXPECT_EQ(imported.code().notices, row.refusal.notices) << row.path;
    // Comparing two booleans also checks that the other refusals do not mention the ceiling.
    EXPECT_EQ(imported.message().find("100000 rows") != std::string::npos, row.names_the_ceiling) << imported.message();
  }
  EXPECT_TRUE(store->bank_accounts().get_all_bank_accounts().empty());
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(FileImportsTest, AFailureThatStopsTheIssuingIsHandedOnWithTheFilesLines) {
  IssuerData issuer;
  issuer.nif = "B12345674";
  issuer.name = "Taller Ruiz S.L.";
  store->issuers().save_issuer(issuer);
  const std::string today = imports::madrid_today_text();
  const std::string day = today.substr(8, 2) + "/" + today.substr(5, 2) + "/" + today.substr(0, 4);
  const auto invoices = write_text_file(app.folder() / "lote.csv",
                                        "Referencia factura;NIF destinatario;Nombre destinatario;Fecha emisión;"
                                        "Concepto;Cantidad;Precio unitario;% IVA;Forma de pago\nA;12345678Z;Uno;" +
                                            day + ";S;0;10;21;01\nB;12345678Z;Dos;" + day + ";S;1;10;21;01\n");
  LogCapture log("services.file_imports");
  // Invoice A is dropped for its zero quantity, which fills the notices checked below; B remains,
  // so the listener is called and throws.
  const auto issued = imports.issue_invoice_file(invoices, BatchRequest{system}, [](int, int, const std::string&) {
    throw InvalidValueError("the listener is gone");
  });
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.code().kind, FileRefusal::issue_failed);
  EXPECT_EQ(issued.message(), "the listener is gone");
  EXPECT_FALSE(issued.code().notices.empty());
  // rethrow_exception must not be given a null pointer, so a missing failure has to stop the test
  // here. Rethrowing shows that the exception kept its type, not only its text.
  ASSERT_TRUE(issued.code().failure);
  EXPECT_THROW(std::rethrow_exception(issued.code().failure), InvalidValueError);
  // Logged once, by the caller that answers it.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(count_rows(), 0);
}

}  // namespace
}  // namespace nubelia::test
