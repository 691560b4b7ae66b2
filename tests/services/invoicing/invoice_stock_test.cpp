// Issuing moves the stock of the invoice's products: through the real issuing service
// and stock ledger, a line whose stock step fails leaves the invoice issued with a
// logged warning, and issues running beside corrections by hand keep the ledger exact.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "services/invoicing/issuing_fixture.h"
#include "support/log_capture.h"

using namespace nubelia;
using namespace nubelia::test;

namespace {

// Issues real invoices against products with known stock, then compares each product's quantity
// with the movements in its ledger. The fixture adds three helpers to the issuing fixture: one
// saves a product with stock control on, the others read the quantity and the ledger back from the
// same store that the issuing service writes to. Products must be added before the invoice is
// issued, and their codes must match what the lines of issuing_invoice resolve to. The last test
// runs issuing and hand corrections on two threads.
struct IssuingStockTest : IssuingTest {
  void add_product(const std::string& code, const std::string& name, std::int64_t stock) {
    ProductData p;
    p.code = code;
    p.name = name;
    p.price = 10.0;
    p.stock_enabled = 1;
    p.stock_quantity = stock;
    store->products().save_product(p);
  }
  std::int64_t quantity(const std::string& code) const {
    return store->products().get_product(code).value().stock_quantity;
  }
  std::vector<StockMovement> movements(const std::string& code) const {
    return store->stock_ledger().get_stock_movements(code, 1000);
  }
};

}  // namespace

TEST_F(IssuingStockTest, AnIssuedInvoiceLowersTheStockOfItsLines) {
  add_product("CONS", "Consultoría", 10);
  add_product("MAT", "Material", 5);
  Invoice invoice = issuing_invoice();  // Consultoría x2, Material x1.5
  const IssueResult r = service->create_invoice(invoice, issuing_system(), "es", false);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->stock_warning);
  EXPECT_EQ(quantity("CONS"), 8);
  // Stock is a whole number, so the line of 1.5 units leaves 4 of the 5, not 3.5.
  EXPECT_EQ(quantity("MAT"), 4);
  for (const char* code : {"CONS", "MAT"}) {
    const auto m = movements(code);
    ASSERT_EQ(m.size(), 1u) << code;
    EXPECT_EQ(m[0].reason, "invoice");
    EXPECT_EQ(m[0].source_type, "invoice");
    // The source is the full number: series F1-2025 and number 000001 of issuing_invoice, joined
    // by a dash.
    EXPECT_EQ(m[0].source_id, "F1-2025-000001");
  }
}

TEST_F(IssuingStockTest, AFailingLineLeavesTheInvoiceIssuedWithAWarning) {
  add_product("CONS", "Consultoría", 10);
  add_product("MAT", "Material", 5);
  // The ledger refuses the second line's movement (a stand-in for a failing disk).
  store->database().connect().exec(
      "CREATE TRIGGER refuse_mat BEFORE INSERT ON stock_movements WHEN NEW.product_code = 'MAT' "
      "BEGIN SELECT RAISE(ABORT, 'stock ledger refused the line'); END");
  // Must exist before the issue, since the warning is logged inside create_invoice.
  LogCapture log("services.invoice_service");
  Invoice invoice = issuing_invoice();
  const IssueResult r = service->create_invoice(invoice, issuing_system(), "es", false);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(count_rows(), 1);
  ASSERT_TRUE(r->stock_warning);
  EXPECT_NE(r->stock_warning->find("Stock not updated for invoice F1-2025-000001"), std::string::npos)
      << *r->stock_warning;
  EXPECT_NE(r->stock_warning->find("stock ledger refused the line"), std::string::npos) << *r->stock_warning;
  // The same warning also goes to the user, on a line of its own in the result's message.
  EXPECT_NE(r->message.find("\n⚠️ " + *r->stock_warning), std::string::npos) << r->message;
  bool logged = false;
  for (const std::string& line : log.lines()) {
    logged = logged || (line.rfind("warning - Stock not updated for invoice F1-2025-000001", 0) == 0);
  }
  EXPECT_TRUE(logged);
  // The first line stays applied; the refused one changed nothing.
  EXPECT_EQ(quantity("CONS"), 8);
  EXPECT_EQ(quantity("MAT"), 5);
  EXPECT_TRUE(movements("MAT").empty());
}

TEST_F(IssuingStockTest, IssuesAndCorrectionsAtTheSameTimeKeepTheLedgerExact) {
  add_product("CONS", "Consultoría", 100);
  constexpr int kIssues = 6, kCorrections = 12;
  std::thread issuer([&] {
    for (int i = 1; i <= kIssues; ++i) {
      // Each round has its own invoice number, "1" to "6", so no issue repeats another.
      Invoice invoice = issuing_invoice("B12345674", std::to_string(i));
      EXPECT_TRUE(service->create_invoice(invoice, issuing_system(), "es", false).ok());
    }
  });
  std::thread corrector([&] {
    StockService stock(StockStores::of(store));
    for (int i = 0; i < kCorrections; ++i) EXPECT_TRUE(stock.manual_adjust("CONS", 1));
  });
  issuer.join();
  corrector.join();
  // 100 - 2 * 6 + 12 gives 100 again. Losses on both sides could cancel out here, which is why the
  // number of movements is checked too.
  EXPECT_EQ(quantity("CONS"), 100 - 2 * kIssues + kCorrections);
  const auto ledger = movements("CONS");
  ASSERT_EQ(ledger.size(), static_cast<size_t>(kIssues + kCorrections));
  std::int64_t balance = 100;
  // Walks from the back of the list, where the oldest movement is, so that the sum can start at
  // the opening 100. An issue followed by a correction must read 98, then 99.
  for (auto it = ledger.rbegin(); it != ledger.rend(); ++it) {
    balance += it->quantity_change;
    EXPECT_EQ(it->balance_after, balance);
  }
}
